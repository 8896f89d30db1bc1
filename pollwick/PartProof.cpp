/*
 * Computes CRC-64 eight bytes a step with tables built at compile time. A proof seeds its sum with
 * its first byte's position as eight little-endian bytes, then Add extends the sum and the length.
 */
#include "pollwick/PartProof.h"

#include <array>

namespace pollwick {

namespace {

constexpr uint64_t kPolynomial = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected

// Eight tables, so that the sum takes eight bytes a step.
using Tables = std::array<std::array<uint64_t, 256>, 8>;

// t[0][i] is the CRC step of byte i bit by bit; t[k][i] is that of byte i followed by k zero
// bytes.
constexpr Tables MakeTables() {
    Tables t{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
        }
        t[0][i] = crc;
    }
    for (size_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

}  // namespace

uint64_t PartProof::Crc64(uint64_t crc, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The inversion at both ends lets sums chain: Crc64(Crc64(0, a), b) equals Crc64(0, ab).
    crc = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) {
            word = (word << 8) | p[i];  // little-endian, whatever the machine's order
        }
        crc ^= word;
        crc = kTables[7][crc & 0xff] ^ kTables[6][(crc >> 8) & 0xff] ^ kTables[5][(crc >> 16) & 0xff] ^
              kTables[4][(crc >> 24) & 0xff] ^ kTables[3][(crc >> 32) & 0xff] ^ kTables[2][(crc >> 40) & 0xff] ^
              kTables[1][(crc >> 48) & 0xff] ^ kTables[0][crc >> 56];
    }
    // The fewer than eight bytes left go one at a time.
    for (; n > 0; --n, ++p) {
        crc = kTables[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

PartProof::PartProof(int64_t first) : first_(first) {
    unsigned char start[8];
    for (int i = 0; i < 8; ++i) {
        // E.g. first 1 gives bytes 01 00 00 00 00 00 00 00.
        start[i] = static_cast<unsigned char>(static_cast<uint64_t>(first) >> (8 * i));
    }
    crc_ = Crc64(0, start, sizeof start);
}

void PartProof::Add(const char* data, size_t n) {
    crc_ = Crc64(crc_, data, n);
    length_ += static_cast<int64_t>(n);
}

}  // namespace pollwick
