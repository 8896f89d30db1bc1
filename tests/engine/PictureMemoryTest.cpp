// A decoder that takes its pictures from mapped memory gives the same pictures as with FFmpeg's own
// memory, in the formats whose layouts differ (odd sizes, 4:4:4, 10 bits, a palette) and across a change
// of picture size, on frame threads; and every picture stays whole after its decoder is freed.
#include "engine/play/PictureMemory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/load/FFAPI.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/Fixtures.h"

namespace {

// Deleter for TFramePtr: av_frame_free takes the address of a pointer and nulls it, so it is given
// the address of the argument's own copy.
struct TFrameFree {
    void operator()(AVFrame* frame) const { ff::av_frame_free(&frame); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;

// Deleter for the input: avformat_close_input also takes the pointer's address, and it closes the
// file as well as freeing the context.
struct TInputClose {
    void operator()(AVFormatContext* input) const { ff::avformat_close_input(&input); }
};

// Every picture of the file's video stream, decoded on three frame threads; the decoder is freed before
// they are returned, so they outlive it.
std::vector<TFramePtr> DecodeAll(const std::filesystem::path& AFile, bool AMapped) {
    AVFormatContext* rawInput = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a function
    // returning void. If the open fails, input stays null and the check below ends the decode with
    // no pictures.
    EXPECT_GE(ff::avformat_open_input(&rawInput, AFile.c_str(), nullptr, nullptr), 0) << AFile;
    std::unique_ptr<AVFormatContext, TInputClose> input(rawInput);
    std::vector<TFramePtr> pictures;
    if (!input || ff::avformat_find_stream_info(input.get(), nullptr) < 0) {
        ADD_FAILURE() << "no stream information in " << AFile;
        return pictures;
    }
    const AVCodec* codec = nullptr;
    // Passing &codec makes FFmpeg also pick the decoder for the chosen stream. A negative result
    // means there is no video stream or no decoder for it.
    const int stream = ff::av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0) {
        ADD_FAILURE() << "no video in " << AFile;
        return pictures;
    }
    AVCodecContext* decoder = ff::avcodec_alloc_context3(codec);
    ff::avcodec_parameters_to_context(decoder, input->streams[stream]->codecpar);
    // Both thread settings are made before avcodec_open2, which fixes the threading. With frame
    // threads, several pictures are being decoded at once on different threads.
    decoder->thread_count = 3;
    decoder->thread_type = FF_THREAD_FRAME;
    // This is the only step that differs between the two decodes. The mapped memory is installed
    // while the context is still unopened.
    if (AMapped) {
        UseMappedPictureMemory(decoder);
    }
    EXPECT_GE(ff::avcodec_open2(decoder, codec, nullptr), 0);
    AVPacket* packet = ff::av_packet_alloc();
    // Takes every picture that is ready now. Each filled frame is kept, and a fresh frame is made
    // for the next try. The last, unfilled frame is freed when receiving stops on EAGAIN or at the
    // end.
    auto receive = [&] {
        for (TFramePtr frame(ff::av_frame_alloc()); ff::avcodec_receive_frame(decoder, frame.get()) >= 0;
             frame.reset(ff::av_frame_alloc())) {
            pictures.push_back(std::move(frame));
        }
    };
    while (ff::av_read_frame(input.get(), packet) >= 0) {
        if (packet->stream_index == stream) {
            EXPECT_GE(ff::avcodec_send_packet(decoder, packet), 0);
            receive();
        }
        // Runs for the other streams' packets too, because av_read_frame fills the packet anew
        // each round.
        ff::av_packet_unref(packet);
    }
    // A null packet starts draining, so the frame threads give out the pictures they still hold.
    ff::avcodec_send_packet(decoder, nullptr);
    receive();
    ff::av_packet_free(&packet);
    // The decoder is freed before the pictures leave here. A picture whose memory went with the
    // decoder would then fail the comparison in the test.
    FreeDecoderContext(decoder);
    return pictures;
}

// A picture's visible samples, each plane's lines packed, with its format and size.
std::vector<uint8_t> Packed(const AVFrame& AFrame) {
    // Alignment 1 drops the padding after each line, which may differ between the two memories.
    // For example, a 97-pixel-wide pal8 picture packs to 97-byte lines followed by the 1024-byte
    // palette.
    const auto format = static_cast<AVPixelFormat>(AFrame.format);
    std::vector<uint8_t> bytes(
        static_cast<size_t>(ff::av_image_get_buffer_size(format, AFrame.width, AFrame.height, 1)));
    uint8_t* planes[4] = {};
    int lines[4] = {};
    ff::av_image_fill_arrays(planes, lines, bytes.data(), format, AFrame.width, AFrame.height, 1);
    ff::av_image_copy(planes, lines, const_cast<const uint8_t**>(AFrame.data), AFrame.linesize, format,
                      AFrame.width, AFrame.height);
    // The format, width and height are appended as raw int bytes. Pictures with equal samples but
    // a different format or size then still compare unequal.
    for (int value : {AFrame.format, AFrame.width, AFrame.height}) {
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&value), reinterpret_cast<uint8_t*>(&value + 1));
    }
    return bytes;
}

// Two clips of different picture sizes, one after the other in one raw H.264 stream.
std::filesystem::path SizeChangeStream() {
    // The stream is built once and then reused. It is written under ".part" and renamed only when
    // whole, so a run cut short never leaves a partial file under the final name.
    const std::filesystem::path target = testsupport::FixtureDir() / "picture_memory_size_change.h264";
    if (std::filesystem::exists(target)) {
        return target;
    }
    std::ofstream out(target.string() + ".part", std::ios::binary);
    // Two raw H.264 streams are joined byte for byte, 320x240 then 176x144. The decoder meets new
    // parameter sets in mid-stream and changes picture size, hence pictureSizes 2 below.
    for (const char* size : {"320x240", "176x144"}) {
        const auto part = testsupport::MakeFixture(
            std::string("picture_memory_") + size + ".h264",
            {"-f", "lavfi", "-i", std::string("testsrc2=size=") + size + ":rate=25:duration=0.6", "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264", "{out}"});
        out << std::ifstream(part, std::ios::binary).rdbuf();
    }
    out.close();
    std::filesystem::rename(target.string() + ".part", target);
    return target;
}

// make builds the clip or finds it. pictureSizes is checked against the number of distinct width
// and height pairs among the decoded pictures.
struct TLayoutCase {
    const char* name;
    std::filesystem::path (*make)();
    size_t pictureSizes;  // how many sizes the file's pictures come in
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const TLayoutCase& ACase, std::ostream* AOut) {
    *AOut << ACase.name;
}

std::filesystem::path OddSize444() {
    return testsupport::MakeClip(testsupport::Clip::OddSize);
}

std::filesystem::path Hevc10Bit() {
    return testsupport::MakeFixture(
        "picture_memory_hevc10.mkv",
        {"-f", "lavfi", "-i", "testsrc2=size=200x150:rate=25:duration=0.8", "-c:v", "libx265", "-preset",
         "ultrafast", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le", "{out}"});
}

// Sides of 97 and 65 are both odd, and pal8 adds a palette plane to the layout.
std::filesystem::path PalettePng() {
    return testsupport::MakeFixture("picture_memory_pal8.mkv",
                                    {"-f", "lavfi", "-i", "testsrc2=size=97x65:rate=10:duration=1", "-c:v",
                                     "png", "-pix_fmt", "pal8", "{out}"});
}

class PictureMemoryTest : public ::testing::TestWithParam<TLayoutCase> {
protected:
    void SetUp() override { enginetest::LoadPlayerLibraries(); }
};

TEST_P(PictureMemoryTest, GivesFFmpegsPicturesThatOutliveTheirDecoder) {
    const std::filesystem::path file = GetParam().make();
    const std::vector<TFramePtr> own = DecodeAll(file, false);
    const std::vector<TFramePtr> mapped = DecodeAll(file, true);
    // Guards against an undecodable file passing because two empty lists are equal.
    ASSERT_FALSE(own.empty());
    ASSERT_EQ(mapped.size(), own.size());
    std::set<std::pair<int, int>> sizes;
    for (const TFramePtr& picture : own) {
        sizes.emplace(picture->width, picture->height);
    }
    EXPECT_EQ(sizes.size(), GetParam().pictureSizes);
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (size_t i = 0; i < own.size(); ++i) {
        // Each plane starts a mapping of its own: the pictures came from here, not from FFmpeg's pool.
        for (int plane = 0; plane < 4 && mapped[i]->buf[plane]; ++plane) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(mapped[i]->data[plane]) % page, 0u) << "picture " << i;
        }
        // The comparison covers only the visible samples, the palette, the format and the size, as
        // packed by Packed. Line padding and plane placement may differ.
        EXPECT_TRUE(Packed(*mapped[i]) == Packed(*own[i])) << "picture " << i << " of " << own.size();
    }
}

// The last argument names each instance by its case name.
INSTANTIATE_TEST_SUITE_P(Layouts, PictureMemoryTest,
                         ::testing::Values(TLayoutCase{"OddSize444", OddSize444, 1},
                                           TLayoutCase{"Hevc10Bit", Hevc10Bit, 1},
                                           TLayoutCase{"PalettePng", PalettePng, 1},
                                           TLayoutCase{"SizeChange", SizeChangeStream, 2}),
                         [](const ::testing::TestParamInfo<TLayoutCase>& info) { return info.param.name; });

}  // namespace
