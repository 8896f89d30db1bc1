/*
 * Checks TCircularBuffer and TCircularBufferStream through their public calls. It covers how
 * capacity is rounded and grown, and what Read, Write and Discard return: a count, 0 when nothing
 * could be done, or -1 after EndWriting or Terminate. It also covers how a writer blocks on a full
 * ring, and that a producer and a consumer on two threads keep every byte in order. Counting's
 * pattern makes lost, repeated or reordered bytes show up in plain vector comparisons.
 */
#include "engine/tools/CircularBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Byte i is (AStart + i) * 7 plus one for every 251 bytes, cut to 8 bits, so the pattern does not
// repeat every 256 bytes: byte 251 is 1758 mod 256 = 222. The value depends only on AStart + i, so
// Counting(a, 5) followed by Counting(b, 5 + a) equals Counting(a + b, 5).
std::vector<uint8_t> Counting(int ACount, int AStart = 0) {
    std::vector<uint8_t> bytes(static_cast<size_t>(ACount));
    for (int i = 0; i < ACount; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>((AStart + i) * 7 + (AStart + i) / 251);
    }
    return bytes;
}

// A request for 100 bytes is expected to give 8192. One byte always stays free, so 8191 bytes fill
// the ring, and with growing and waiting both off a further write returns 0.
TEST(CircularBufferTest, CapacityIsRoundedUpAndOneByteStaysFree) {
    TCircularBuffer ring(100);
    EXPECT_EQ(ring.Capacity(), 8192);
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.SpaceSize(), 8191);
    ring.autoGrow = false;
    ring.waitForSpace = false;
    const auto bytes = Counting(8192);
    EXPECT_EQ(ring.Write(bytes.data(), 8191), 8191);
    EXPECT_TRUE(ring.IsFull());
    EXPECT_EQ(ring.Write(bytes.data(), 1), 0);
    EXPECT_EQ(ring.DataSize(), 8191);
}

TEST(CircularBufferTest, ABlockLargerThanTheRingGrowsItAndKeepsEveryByte) {
    TCircularBuffer ring(8192);
    const auto bytes = Counting(10000);
    EXPECT_EQ(ring.Write(bytes.data(), 10000), 10000);
    EXPECT_EQ(ring.Capacity(), 16384);
    std::vector<uint8_t> out(10000);
    EXPECT_EQ(ring.Read(out.data(), 10000), 10000);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(ring.WriteCount(), 10000);
    EXPECT_EQ(ring.ReadCount(), 10000);
}

// 8192 bytes can never fit a ring of 8192, whose free byte caps its data at 8191; the test expects
// a grown ring for such a block even with autoGrow off.
TEST(CircularBufferTest, ABlockAsLargeAsTheRingGrowsItEvenWithoutAutoGrow) {
    TCircularBuffer ring(8192);
    ring.autoGrow = false;
    ring.waitForSpace = false;
    const auto bytes = Counting(8192);
    EXPECT_EQ(ring.Write(bytes.data(), 8192), 8192);
    EXPECT_GT(ring.Capacity(), 8192);
    EXPECT_EQ(ring.DataSize(), 8192);
}

TEST(CircularBufferTest, GrowingARingWhoseDataWrapsKeepsTheBytesInOrder) {
    // The write position after wrapping: a wrapped part that fits the added space, a tail exactly at the
    // start, and (in the larger ring, which grows by a quarter) a wrapped part longer than the added
    // space, part of which has to move down to the start of the storage.
    struct TCase {
        int capacity;
        int wrapped;
    };
    for (const TCase c : {TCase{8192, 100}, TCase{8192, 3000}, TCase{8192, 0}, TCase{65536, 30000}}) {
        TCircularBuffer ring(c.capacity);
        // Writing and then reading head bytes leaves the ring empty with both positions at
        // capacity - 2192 (6000 for 8192), so 2192 bytes remain before the end of the storage.
        const int head = c.capacity - 2192;
        std::vector<uint8_t> sink(static_cast<size_t>(head));
        const auto filler = Counting(head);
        ASSERT_EQ(ring.Write(filler.data(), head), head);
        ASSERT_EQ(ring.Read(sink.data(), head), head);
        const int first = c.capacity - head + c.wrapped;
        const auto data = Counting(first, 5);
        ASSERT_EQ(ring.Write(data.data(), first), first);
        // The next block needs more than the room left: the ring grows while its data wraps.
        const int more = c.capacity - 1 - first + 500;
        const auto extra = Counting(more, 5 + first);
        ASSERT_EQ(ring.Write(extra.data(), more), more) << c.wrapped;
        const int grown = ring.Capacity();
        ASSERT_GT(grown, c.capacity);
        // Growth by a quarter adds 16384 bytes to 65536, fewer than its 30000 wrapped ones.
        if (c.capacity == 65536) {
            ASSERT_LT(grown - c.capacity, c.wrapped) << "the wrapped part must not fit the added space";
        }
        std::vector<uint8_t> out(static_cast<size_t>(first + more));
        ASSERT_EQ(ring.Read(out.data(), first + more), first + more);
        EXPECT_EQ(out, Counting(first + more, 5)) << "capacity " << c.capacity << ", wrapped " << c.wrapped;
    }
}

TEST(CircularBufferTest, ReadsReturnWhatIsThereOrTellWhyNot) {
    TCircularBuffer ring(8192);
    const auto bytes = Counting(40);
    ASSERT_EQ(ring.Write(bytes.data(), 40), 40);
    std::vector<uint8_t> out(100);
    EXPECT_EQ(ring.Read(out.data(), 100), 40);

    ring.WaitForData = false;
    EXPECT_EQ(ring.Read(out.data(), 100), 0);

    ring.EndWriting();
    EXPECT_EQ(ring.Read(out.data(), 100), -1);

    ring.Reset();
    ASSERT_EQ(ring.Write(bytes.data(), 40), 40);
    // Discard returns how many bytes it dropped: 30, then only the 10 that are left.
    EXPECT_EQ(ring.Discard(30), 30);
    EXPECT_EQ(ring.Discard(30), 10);
    EXPECT_EQ(ring.ReadCount(), 0);  // discarded bytes are not counted as read
}

TEST(CircularBufferTest, AfterTerminateEveryOperationFailsUntilReset) {
    TCircularBuffer ring(8192);
    uint8_t byte = 1;
    ring.Terminate();
    EXPECT_EQ(ring.Read(&byte, 1), -1);
    EXPECT_EQ(ring.Write(&byte, 1), -1);
    EXPECT_EQ(ring.Discard(1), -1);
    ring.Reset();
    EXPECT_EQ(ring.Write(&byte, 1), 1);
    EXPECT_EQ(ring.Read(&byte, 1), 1);
}

// With 4000 of 8191 usable bytes held, 4191 are free, too few for 5000. The later read of exactly
// block shows that the refused write put nothing in.
TEST(CircularBufferTest, AWriteThatDoesNotFitWaitsForTheReaderWithoutAutoGrow) {
    TCircularBuffer ring(8192);
    ring.autoGrow = false;
    const auto held = Counting(4000);
    ASSERT_EQ(ring.Write(held.data(), 4000), 4000);

    ring.waitForSpace = false;
    const auto block = Counting(5000, 4000);
    EXPECT_EQ(ring.Write(block.data(), 5000), 0);
    ring.waitForSpace = true;

    auto writer = std::async(std::launch::async, [&] { return ring.Write(block.data(), 5000); });
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);  // still blocked: no room yet
    std::vector<uint8_t> out(4000);
    ASSERT_EQ(ring.Read(out.data(), 4000), 4000);
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.get(), 5000);
    EXPECT_EQ(ring.Capacity(), 8192);
    std::vector<uint8_t> rest(5000);
    EXPECT_EQ(ring.Read(rest.data(), 5000), 5000);
    EXPECT_EQ(rest, block);
}

TEST(CircularBufferTest, TerminateReleasesABlockedReaderAndABlockedWriter) {
    TCircularBuffer ring(8192);
    ring.autoGrow = false;
    auto reader = std::async(std::launch::async, [&] {
        uint8_t byte = 0;
        return ring.Read(&byte, 1);
    });
    EXPECT_EQ(reader.wait_for(30ms), std::future_status::timeout);
    ring.Terminate();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);

    ring.Reset();
    const auto bytes = Counting(8000);
    // 8000 bytes leave 191 free, so the 1000-byte write blocks; the expected timeout shows that
    // autoGrow = false still holds after Reset.
    ASSERT_EQ(ring.Write(bytes.data(), 8000), 8000);
    auto writer = std::async(std::launch::async, [&] { return ring.Write(bytes.data(), 1000); });
    EXPECT_EQ(writer.wait_for(30ms), std::future_status::timeout);
    ring.Terminate();
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.get(), -1);
}

TEST(CircularBufferTest, OneProducerAndOneConsumerPassEveryByteInOrderWhileTheRingGrows) {
    TCircularBuffer ring(8192);
    ring.autoGrowMax = 65536;  // grows, then makes the writer wait
    constexpr int kTotal = 3 * 1024 * 1024;
    const auto source = Counting(kTotal);
    std::thread producer([&] {
        int sent = 0;
        int block = 1;
        while (sent < kTotal) {
            // Sizes run 1, 998, 1995, … and drop back under 2000 once a block reaches 20000, so
            // they stay below 20997.
            const int n = std::min(block, kTotal - sent);
            // A short write stops the producer, but EndWriting below still ends the reader, so the
            // failure shows as a size mismatch rather than a hang.
            if (ring.Write(source.data() + sent, n) != n) {
                break;
            }
            sent += n;
            block = block % 20000 + 997;  // blocks of many sizes, some larger than the first capacity
        }
        ring.EndWriting();
    });
    std::vector<uint8_t> received;
    received.reserve(kTotal);
    std::vector<uint8_t> chunk(3001);
    for (;;) {
        const int n = ring.Read(chunk.data(), static_cast<int>(chunk.size()));
        if (n < 0) {
            break;
        }
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
    producer.join();
    EXPECT_EQ(received.size(), source.size());
    EXPECT_TRUE(received == source);
    EXPECT_GT(ring.Capacity(), 8192);
    EXPECT_LE(ring.Capacity(), 65536 + 32768);
}

// Seeking before the start is allowed: -200 from 90 gives -110, and a write there returns 0.
// SetSize(20) pulls the position from 50 back to 20. The read still returns the first 100 bytes
// from the ring, so the stream's position and size do not limit Read.
TEST(CircularBufferTest, TheStreamKeepsItsOwnSizeAndPosition) {
    TCircularBufferStream stream(8192);
    const auto bytes = Counting(100);
    EXPECT_EQ(stream.Write(bytes.data(), 100), 100);
    EXPECT_EQ(stream.Position(), 100);
    EXPECT_EQ(stream.GetSize(), 100);
    EXPECT_EQ(stream.Seek(-10, soEnd), 90);
    EXPECT_EQ(stream.Write(bytes.data(), 0), 0);
    EXPECT_EQ(stream.Seek(-200, soCurrent), -110);
    EXPECT_EQ(stream.Write(bytes.data(), 10), 0);  // negative position
    stream.Seek(50, soBeginning);
    stream.SetSize(20);
    EXPECT_EQ(stream.Position(), 20);
    std::vector<uint8_t> out(100);
    EXPECT_EQ(stream.Read(out.data(), 100), 100);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
}

// INT32_MAX - 50 plus 100 passes 2^31, so positions and sizes must be kept in 64 bits.
TEST(CircularBufferTest, TheStreamCountsPastTwoGibibytes) {
    TCircularBufferStream stream(8192);
    const auto bytes = Counting(100);
    const int64_t nearLimit = INT32_MAX - 50;
    EXPECT_EQ(stream.Seek(nearLimit, soBeginning), nearLimit);
    EXPECT_EQ(stream.Write(bytes.data(), 100), 100);
    EXPECT_EQ(stream.Position(), nearLimit + 100);
    EXPECT_EQ(stream.GetSize(), nearLimit + 100);
    EXPECT_EQ(stream.Seek(10, soCurrent), nearLimit + 110);
}

}  // namespace
