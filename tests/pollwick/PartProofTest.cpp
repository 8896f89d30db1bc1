// The proof of a part's bytes: a CRC-64 as xz computes it, built piece by piece, tied to the part's start.
#include <gtest/gtest.h>

#include <string>

#include "pollwick/PartProof.h"
#include "tests/pollwick/DownloaderTestSupport.h"

namespace pollwick::testing {
namespace {

TEST(PartProof, SumIsTheCrc64OfXz) {
    const std::string check = "123456789";
    // The nine-digit string is the usual CRC check input; a null pointer with zero length must be
    // accepted and leave seed 0 unchanged.
    EXPECT_EQ(PartProof::Crc64(0, check.data(), check.size()), 0x995DC9BBDF1939FAULL);
    EXPECT_EQ(PartProof::Crc64(0, nullptr, 0), 0u);
}

TEST(PartProof, PiecesOfAnyLengthGiveTheSumOfTheWhole) {
    const std::string data = RandomBytes(100003, 5);
    PartProof whole(4096);
    whole.Add(data.data(), data.size());
    // 100003 is a multiple of none of these steps but 1, so every run ends with a shorter last
    // piece, and steps 7 and 9 cut the data at uneven offsets.
    for (size_t step : {1u, 7u, 8u, 9u, 16384u}) {
        PartProof pieces(4096);
        for (size_t at = 0; at < data.size(); at += step) {
            // min keeps the last piece inside the data.
            pieces.Add(data.data() + at, std::min(step, data.size() - at));
        }
        EXPECT_EQ(pieces, whole) << step;
    }
    EXPECT_EQ(whole.Length(), 100003);
    EXPECT_EQ(whole.First(), 4096);
}

TEST(PartProof, SameBytesAtAnotherStartOrChangedDoNotMatch) {
    const std::string data = RandomBytes(65536, 6);
    PartProof proof(1000000);
    proof.Add(data.data(), data.size());
    // The start is 4096 bytes further on, so a sum that ignored the start would match here.
    PartProof moved(1004096);
    moved.Add(data.data(), data.size());
    EXPECT_NE(moved.Sum(), proof.Sum());
    std::string zeroed = data;
    // Zeroing bytes 8192 to 12287 changes the bytes while keeping the length and start.
    zeroed.replace(8192, 4096, std::string(4096, '\0'));
    PartProof damaged(1000000);
    damaged.Add(zeroed.data(), zeroed.size());
    EXPECT_NE(damaged.Sum(), proof.Sum());
}

}  // namespace
}  // namespace pollwick::testing
