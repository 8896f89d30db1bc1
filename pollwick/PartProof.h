// What proves a part file's bytes to a later run: where they start, how many there are and a CRC-64 (the
// ECMA-182 polynomial, reflected, as xz uses it) of the start and the bytes together, so that bytes that
// were damaged, or recorded at another place of the file, do not match. Built as the bytes are written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pollwick {

class PartProof {
public:
    PartProof() = default;
    // The proof of no bytes yet of a part whose first byte is first.
    explicit PartProof(int64_t first);
    // A proof as a record holds it.
    PartProof(int64_t first, int64_t length, uint64_t sum) : first_(first), length_(length), crc_(sum) {}

    // Takes n more bytes of the part, following those already taken.
    void Add(const char* data, size_t n);

    int64_t First() const { return first_; }
    int64_t Length() const { return length_; }
    uint64_t Sum() const { return crc_; }
    bool operator==(const PartProof& other) const = default;

    // The CRC-64 of n bytes, going on from crc (0 for the first bytes).
    static uint64_t Crc64(uint64_t crc, const void* data, size_t n);

private:
    int64_t first_ = 0;
    int64_t length_ = 0;
    uint64_t crc_ = 0;
};

}  // namespace pollwick
