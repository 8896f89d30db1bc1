/*
 * Checks the engine's file-name and custom-I/O layer for FFmpeg: which names count as image
 * sequences, that names pass to FFmpeg and back byte for byte, and that clips and sequences whose
 * names are not UTF-8 open in the decoder and the player. It also drives the read/write/seek/close
 * functions on a TURLContext directly, then has avformat read a file through the AVIOContext that
 * UnicodeAvioOpen returns, which the caller closes with UnicodeAvioClose after
 * avformat_close_input.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <cstdio>

#include "engine/load/Unicodeprotocol.h"
#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "engine/play/FFPlay.h"
#include "engine/tools/FrameDecoder.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

// A byte that never occurs in UTF-8: the system code page cannot hold a name with it.
const std::string kBadByte = "\xff";

}  // namespace

// The extension is matched whole and without regard to case: "JPG" counts and "jpgx" does not, and
// a dot in a directory name is not taken as the extension.
TEST(Unicodeprotocol, ImageSequenceNamesAreRecognisedByExtension) {
    EXPECT_TRUE(IsImageSequenceName("frame%03d.JPG"));
    EXPECT_TRUE(IsImageSequenceName("a.b/pic.mpg2-img"));
    EXPECT_TRUE(IsImageSequenceName("x.xwd"));
    EXPECT_FALSE(IsImageSequenceName("song.mp3"));
    EXPECT_FALSE(IsImageSequenceName("noextension"));
    EXPECT_FALSE(IsImageSequenceName("clip.jpgx"));
}

TEST(Unicodeprotocol, FileNamesForFFmpegAreTheirOwnBytes) {
    enginetest::LoadPlayerLibraries();
    // FFmpeg 5.1 takes no URL protocol from outside, so none is claimed.
    EXPECT_FALSE(UnicodeProtocolRegistered());
    // Each name mixes what a conversion might change: a lone 0xFF byte, a %03d pattern, a prefix
    // with a colon, and a length of 5000 bytes; each must come back unchanged both ways.
    const std::string names[] = {
        "/music/caf\xc3\xa9 " + kBadByte + ".mp3",
        "/pics/\xce\xb1"
        "frame%03d.jpg",
        "/pics/" + kBadByte + "%03d.jpg",
        "tcp:host" + kBadByte + ".jpg",
        "/" + std::string(5000, 'a') + ".mp4",  // longer than any fixed buffer
    };
    for (const std::string& name : names) {
        EXPECT_EQ(ffmpeg_filename(name), name);
        EXPECT_EQ(native_filename(ffmpeg_filename(name)), name);
    }
}

TEST(Unicodeprotocol, NativeFileNamesKeepWhatFFmpegReports) {
    enginetest::LoadPlayerLibraries();
    EXPECT_EQ(native_filename("unicode:utf8:/a.mp3"), "unicode:utf8:/a.mp3");  // not an image sequence
    EXPECT_EQ(native_filename("/plain/name.png"), "/plain/name.png");
}

// A clip and an image sequence whose names hold a Latin-1 byte (not UTF-8) open in the player and in
// the frame decoder, and show pictures.
TEST(Unicodeprotocol, NamesThatAreNotUtf8OpenInThePlayerAndTheDecoder) {
    // The sequence is copied under names holding byte 0xE9, so that only the byte name, never a
    // UTF-8 form of it, finds the files on disk.
    enginetest::LoadPlayerLibraries();
    testsupport::TempDir dir;
    const fs::path sequence = testsupport::MakeClip(testsupport::Clip::PngSequence).parent_path();
    for (int i = 1; i <= 10; ++i) {
        // Eight bytes hold the three digits that %03d gives for 1 to 10, plus the terminator.
        char number[8];
        std::snprintf(number, sizeof number, "%03d", i);
        fs::copy_file(sequence / ("frame" + std::string(number) + ".png"),
                      dir / ("caf\xe9" + std::string(number) + ".png"));
    }
    const fs::path clip = dir / ("clip caf\xe9.mp4");
    fs::copy_file(testsupport::MakeClip(testsupport::Clip::VideoAudio), clip);
    struct TCase {
        std::string name;
        int width;
    };
    // The sequence's pictures are 160 wide and the clip's 320, so each width shows which file was
    // really read.
    const TCase cases[] = {{(dir / "caf\xe9%03d.png").string(), 160}, {clip.string(), 320}};
    for (const TCase& c : cases) {
        TFFDecoder decoder;
        ASSERT_TRUE(decoder.LoadFile(c.name)) << decoder.LastErrMsg();
        EXPECT_EQ(decoder.GetFileName(), c.name);
        ASSERT_TRUE(decoder.Decode()) << decoder.LastErrMsg();
        EXPECT_EQ(decoder.FrameInfo().Width, c.width);

        TFFPlayer player;
        ASSERT_TRUE(player.LoadAVLib("")) << player.LastErrMsg();
        int openedWidth = 0;
        player.OnFileOpen = [&](TObject*, const int64_t&, int AWidth, int, int&, int&) {
            openedWidth = AWidth;
        };
        std::atomic<int> pictures{0};
        player.SetVideoHook(true);
        player.OnVideoHook = [&](TObject*, TObject*, const int64_t&, bool& AUpdate) {
            AUpdate = false;
            ++pictures;
        };
        ASSERT_TRUE(player.Open(c.name)) << c.name << ": " << player.LastErrMsg();
        EXPECT_EQ(player.FileName(), c.name);
        EXPECT_EQ(openedWidth, c.width);
        EXPECT_TRUE(playertest::WaitUntil([&] { return pictures > 0; }, 30000)) << c.name;
        player.Stop(true);
    }
}

TEST(Unicodeprotocol, OpenReadOnlyNeverCreatesOrTruncates) {
    testsupport::TempDir dir;
    const std::string file = (dir / ("pic" + kBadByte + ".jpg")).string();
    TURLContext context;
    // A missing file opened for reading fails with -2 and must not be created as a side effect.
    EXPECT_EQ(unicode_open(&context, ("unicode:utf8:" + file).c_str(), AVIO_FLAG_READ), -2);
    EXPECT_FALSE(fs::exists(file));

    testsupport::WriteFile(file, "0123456789");
    ASSERT_EQ(unicode_open(&context, ("unicode:utf8:" + file).c_str(), AVIO_FLAG_READ), 0);
    unsigned char buffer[4];
    EXPECT_EQ(unicode_read(&context, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, buffer + 4), "0123");
    // The size query leaves the position where it was.
    EXPECT_EQ(unicode_seek(&context, 0, AVSEEK_SIZE), 10);
    EXPECT_EQ(unicode_seek(&context, 0, SEEK_CUR), 4);
    // Two bytes back from the end of the 10-byte file is position 8, so the next read of 4 returns
    // only the last 2 bytes, and the read after it returns 0 at the end of the file.
    EXPECT_EQ(unicode_seek(&context, -2, SEEK_END), 8);
    EXPECT_EQ(unicode_read(&context, buffer, 4), 2);
    EXPECT_EQ(unicode_read(&context, buffer, 4), 0);
    EXPECT_EQ(unicode_write(&context, buffer, 1), -1);  // opened for reading only
    // A seek to before the start of the file fails with -1.
    EXPECT_EQ(unicode_seek(&context, -100, SEEK_SET), -1);
    EXPECT_NE(unicode_close(&context), 0);
    // None of the calls above may have changed the file on disk.
    EXPECT_EQ(testsupport::ReadFile(file), "0123456789");
}

TEST(Unicodeprotocol, OpenForWritingCreatesAndReplaces) {
    testsupport::TempDir dir;
    const std::string file = (dir / "out.bin").string();
    testsupport::WriteFile(file, "old content");
    TURLContext context;
    // Opening for writing truncates the existing file: "old content" is replaced by the 3 bytes
    // written, not overwritten in part.
    ASSERT_EQ(unicode_open(&context, ("unicode:utf8:" + file).c_str(), AVIO_FLAG_WRITE), 0);
    const unsigned char data[] = {'n', 'e', 'w'};
    EXPECT_EQ(unicode_write(&context, data, 3), 3);
    unicode_close(&context);
    EXPECT_EQ(testsupport::ReadFile(file), "new");
}

TEST(Unicodeprotocol, FFmpegReadsAFileThroughTheCustomInput) {
    enginetest::LoadPlayerLibraries();
    testsupport::TempDir dir;
    const fs::path file = dir / ("clip " + kBadByte + ".mp3");
    fs::copy_file(testsupport::MakeClip(testsupport::Clip::AudioOnly), file);
    int error = 0;
    AVIOContext* pb = UnicodeAvioOpen("unicode:utf8:" + file.string(), AVIO_FLAG_READ, error);
    ASSERT_NE(pb, nullptr) << error;
    AVFormatContext* context = ff::avformat_alloc_context();
    context->pb = pb;
    // With the custom-I/O flag set, avformat_open_input reads through pb, so the empty URL is
    // never opened as a file.
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    ASSERT_EQ(ff::avformat_open_input(&context, "", nullptr, nullptr), 0);
    ASSERT_GE(ff::avformat_find_stream_info(context, nullptr), 0);
    ASSERT_EQ(context->nb_streams, 1u);
    EXPECT_EQ(context->streams[0]->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    // The duration is in microseconds, so the clip must last more than 1.5 s.
    EXPECT_GT(context->duration, 1500000);
    ff::avformat_close_input(&context);
    // avformat_close_input leaves a custom pb open, so it is closed here, and the call also sets
    // the caller's pointer to null.
    UnicodeAvioClose(pb);
    EXPECT_EQ(pb, nullptr);

    AVIOContext* missing =
        UnicodeAvioOpen("unicode:utf8:" + (dir / "absent.mp3").string(), AVIO_FLAG_READ, error);
    EXPECT_EQ(missing, nullptr);
    // A missing file gives a null context, with the reason returned in error as AVERROR(ENOENT).
    EXPECT_EQ(error, AVERROR(ENOENT));
}
