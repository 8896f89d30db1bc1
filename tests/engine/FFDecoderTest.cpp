/*
 * Tests TCustomDecoder against clips made by the test-support fixtures: stream counts and first
 * indexes, per-stream info records, file tags and programs, the texts left in LastErrMsg by
 * refused calls, contexts adopted from another decoder, and option strings. Each test loads the
 * player libraries first through the fixture's SetUp, since the decoder calls into them. Lookups
 * that cannot answer return -1 fields and set an error text, which the tests read right after the
 * call that set it.
 */
#include "engine/tools/FFDecoder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

class FFDecoderTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
    // libraries.
    void SetUp() override { enginetest::LoadPlayerLibraries(); }
};

// The state of a decoder that holds no file: every count and first index is -1. It is checked
// before any load, after CloseFile and after a failed load.
void ExpectNoFile(const TCustomDecoder& d) {
    EXPECT_EQ(d.FileSize(), -1);
    EXPECT_EQ(d.StreamCount(), -1);
    EXPECT_EQ(d.ProgramCount(), -1);
    EXPECT_EQ(d.AudioStreamCount(), -1);
    EXPECT_EQ(d.VideoStreamCount(), -1);
    EXPECT_EQ(d.SubtitleStreamCount(), -1);
    EXPECT_EQ(d.FirstAudioStreamIndex(), -1);
    EXPECT_EQ(d.FirstVideoStreamIndex(), -1);
    EXPECT_EQ(d.FirstSubtitleStreamIndex(), -1);
}

TEST_F(FFDecoderTest, WithoutAFileEveryCountIsMinusOne) {
    TCustomDecoder d;
    ExpectNoFile(d);
    // With no file, even the default index -1 yields an info record whose fields are -1.
    EXPECT_EQ(d.GetAudioStreamInfos(-1).Channels, -1);
    EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
    EXPECT_FALSE(d.CheckHandle());
}

TEST_F(FFDecoderTest, CountsAndFirstIndexesOfTwoAudioStreamsAndASubtitle) {
    TCustomDecoder d;
    const auto clip = playertest::TwoAudioSubtitleClip();
    // As the asserts below read it, the clip holds video at 0, audio at 1, a subtitle at 2 and a
    // second audio stream at 3, so there are 4 streams.
    ASSERT_TRUE(d.LoadFile(clip.string())) << d.LastErrMsg();
    EXPECT_EQ(d.StreamCount(), 4);
    EXPECT_EQ(d.VideoStreamCount(), 1);
    EXPECT_EQ(d.AudioStreamCount(), 2);
    EXPECT_EQ(d.SubtitleStreamCount(), 1);
    EXPECT_EQ(d.FirstVideoStreamIndex(), 0);
    EXPECT_EQ(d.FirstAudioStreamIndex(), 1);
    EXPECT_EQ(d.FirstSubtitleStreamIndex(), 2);
    EXPECT_EQ(d.FileSize(), static_cast<int64_t>(std::filesystem::file_size(clip)));
    EXPECT_EQ(d.GetFormatName(), "matroska,webm");
    EXPECT_EQ(d.GetFileName(), clip.string());
    EXPECT_TRUE(d.IsAudioStream(3));
    EXPECT_FALSE(d.IsAudioStream(2));
    EXPECT_TRUE(d.IsSubtitleStream(2));
    // Index 4 is one past the last stream, so the query is false and leaves the invalid-index
    // text.
    EXPECT_FALSE(d.IsVideoStream(4));
    EXPECT_EQ(d.LastErrMsg(), "stream index #4 is invalid.");
    EXPECT_TRUE(d.CheckHandle());  // a file it opened itself may be decoded

    const TAudioStreamInfo second = d.GetAudioStreamInfos(3);
    EXPECT_EQ(second.SampleRate, 44100);
    EXPECT_EQ(second.Channels, 1);
    // rfind(x, 0) == 0 is a starts-with test, so a codec name carrying a suffix still matches.
    EXPECT_EQ(std::string(second.CodecName).rfind("aac", 0), 0u) << second.CodecName;
    // Index -1 selects the first stream of that kind, here the video at 0.
    const TVideoStreamInfo video = d.GetVideoStreamInfos(-1);
    EXPECT_EQ(video.Width, 160);
    EXPECT_EQ(video.Height, 120);
    EXPECT_EQ(video.FrameRate.num, 25);
    EXPECT_EQ(video.FrameRate.den, 1);
    EXPECT_EQ(d.GetSubtitleStreamInfos(-1).SubFormat, 1);  // text subtitles
    // Stream 1 is audio, so asking it for video info gives Width -1 and the not-video text.
    EXPECT_EQ(d.GetVideoStreamInfos(1).Width, -1);
    EXPECT_EQ(d.LastErrMsg(), "stream #1 is not video stream.");

    d.CloseFile();
    ExpectNoFile(d);
}

TEST_F(FFDecoderTest, EveryStreamRecordCarriesItsLanguageCodecTimesAndBitRate) {
    // Called only for the subtitle file it writes beside the clip; the clip itself is not used.
    testsupport::MakeClip(testsupport::Clip::NoStreams);  // leaves its subtitle text beside it
    const std::string srt = (testsupport::FixtureDir() / "no_streams.srt").string();
    // Three inputs mapped as video, audio and subtitle; MP4 takes text subtitles as mov_text, and
    // each stream gets a different language so each record must carry its own.
    const auto clip = testsupport::MakeFixture(
        "h8_stream_languages.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=2", "-i", srt, "-map", "0:v", "-map", "1:a", "-map",
         "2:s", "-c:v", "mpeg4", "-c:a", "aac", "-c:s", "mov_text", "-metadata:s:v:0", "language=eng",
         "-metadata:s:a:0", "language=fra", "-metadata:s:s:0", "language=deu", "{out}"});
    TCustomDecoder d;
    ASSERT_TRUE(d.LoadFile(clip.string())) << d.LastErrMsg();

    const TVideoStreamInfo video = d.GetVideoStreamInfos(-1);
    const TAudioStreamInfo audio = d.GetAudioStreamInfos(-1);
    // info refers to the shared base part of both records, so one loop checks video and audio
    // alike; video and audio outlive the loop, keeping the references valid.
    struct TCase {
        const char* kind;
        const TTimedStreamInfo& info;
        const char* language;
        const char* codec;
    };
    for (const TCase& c : {TCase{"video", video, "eng", "mpeg4"}, TCase{"audio", audio, "fra", "aac"}}) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(c.info.Language, c.language);
        EXPECT_EQ(std::string(c.info.CodecName).rfind(c.codec, 0), 0u) << c.info.CodecName;
        EXPECT_EQ(c.info.StartTime, 0);
        EXPECT_EQ(c.info.StartTimeScaled, 0);
        EXPECT_GT(c.info.Duration, 0);  // in the stream's own time base
        // The 2-second duration in microseconds: 2 x 1,000,000.
        EXPECT_EQ(c.info.DurationScaled, 2'000'000);
        EXPECT_GT(c.info.BitRate, 0);
    }
    EXPECT_EQ(audio.SampleRate, 44100);
    EXPECT_EQ(video.Width, 160);

    const TSubtitleStreamInfo subtitle = d.GetSubtitleStreamInfos(-1);
    EXPECT_STREQ(subtitle.Language, "deu");
    EXPECT_EQ(std::string(subtitle.CodecName).rfind("mov_text", 0), 0u) << subtitle.CodecName;
    EXPECT_EQ(subtitle.SubFormat, 1);  // text subtitles
}

TEST_F(FFDecoderTest, FileFactsMetadataAndPrograms) {
    // Non-ASCII characters in the title check that the text comes back unchanged as UTF-8.
    const std::vector<std::string> tags{"-metadata", "title=\u00dcn\u00efcode title",
                                        "-metadata", "year=2012",
                                        "-metadata", "track=7",
                                        "-metadata", "genre=Test"};
    std::vector<std::string> mkvArgs{"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "mp2"};
    mkvArgs.insert(mkvArgs.end(), tags.begin(), tags.end());
    // Both containers get the same arguments; the output name, appended last after the copy,
    // selects the container by its extension.
    std::vector<std::string> tsArgs = mkvArgs;
    mkvArgs.push_back("{out}");
    tsArgs.push_back("{out}");
    TCustomDecoder d;
    ASSERT_TRUE(d.LoadFile(testsupport::MakeFixture("h8_tags.mkv", mkvArgs).string()));
    const TFileStreamInfo info = d.GetFileStreamInfo();
    EXPECT_STREQ(info.Title, "\u00dcn\u00efcode title");
    EXPECT_STREQ(info.Genre, "Test");
    EXPECT_EQ(info.Year, 2012);
    EXPECT_EQ(info.Track, 7);
    EXPECT_STREQ(info.Album, "");
    // A 1-second tone is 1,000,000 microseconds; 50,000 of slack allows for the encoder's
    // rounding.
    EXPECT_NEAR(static_cast<double>(info.Duration), 1000000.0, 50000.0);
    // Matroska has no programs, so index 0 yields a record with id -1.
    EXPECT_EQ(d.ProgramCount(), 0);
    EXPECT_EQ(d.GetProgrames(0).id, -1);
    EXPECT_EQ(d.LastErrMsg(), "no program found.");

    // Loading a second file into the same decoder replaces the first.
    ASSERT_TRUE(d.LoadFile(testsupport::MakeFixture("h8_tags.ts", tsArgs).string()));
    // The MPEG-TS muxer writes one program holding the single audio stream.
    EXPECT_EQ(d.ProgramCount(), 1);
    const AVProgram program = d.GetProgrames(0);
    EXPECT_EQ(program.id, 1);
    EXPECT_EQ(program.nb_stream_indexes, 1u);
    EXPECT_EQ(d.GetProgrames(1).id, -1);
    EXPECT_EQ(d.LastErrMsg(), "program index #1 is invalid.");
    // Both values are in microseconds, so the first audio stream's scaled start equals the file's
    // start time.
    EXPECT_EQ(d.GetAudioStreamInfos(-1).StartTimeScaled, d.GetFileStreamInfo().StartTime);
}

TEST_F(FFDecoderTest, UnknownFormatNameIsRefused) {
    TCustomDecoder d;
    // A forced format name that is unknown refuses the load and leaves the decoder without a file.
    EXPECT_FALSE(d.LoadFile(testsupport::MakeClip(testsupport::Clip::AudioOnly).string(), "no_such_format"));
    EXPECT_EQ(d.LastErrMsg(), "Unknown input format: no_such_format");
    ExpectNoFile(d);
}

TEST_F(FFDecoderTest, MissingFileLeavesTheErrorText) {
    TCustomDecoder d;
    testsupport::TempDir dir;
    const std::string missing = (dir / "missing.mp4").string();
    EXPECT_FALSE(d.LoadFile(missing));
    // The text is the path followed by the system's description of the open failure.
    EXPECT_EQ(d.LastErrMsg(), missing + ": No such file or directory");
    ExpectNoFile(d);
}

TEST_F(FFDecoderTest, AdoptedContextIsReadButNeverClosedOrDecoded) {
    TCustomDecoder owner;
    ASSERT_TRUE(owner.LoadFile(testsupport::MakeClip(testsupport::Clip::MultiAudio).string()));
    {
        TCustomDecoder adopter;
        // The adopter reads the owner's context for counts and infos without owning it.
        adopter.SetFileHandle(owner.FileHandle());
        EXPECT_EQ(adopter.AudioStreamCount(), 2);
        EXPECT_EQ(adopter.FirstAudioStreamIndex(), 1);
        try {
            // For an adopted context CheckHandle throws instead of returning false.
            adopter.CheckHandle();
            ADD_FAILURE() << "an adopted context must be refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "file cannot be seeked, handle is readonly.");
        }
        adopter.SetFileHandle(owner.FileHandle());  // the same context again: nothing happens
        // The counts remain those of the owner's context after the repeated adoption.
        EXPECT_EQ(adopter.AudioStreamCount(), 2);
    }
    // The adopter's end did not close the owner's context.
    EXPECT_EQ(owner.GetAudioStreamInfos(2).SampleRate, 44100);
}

TEST_F(FFDecoderTest, OptionsRouteOrFail) {
    TCustomDecoder d;
    // An empty string is accepted; a single unknown option makes the whole string fail.
    EXPECT_TRUE(d.DefaultOptions(""));
    EXPECT_TRUE(d.DefaultOptions("-threads 2 -probesize 100000"));
    EXPECT_FALSE(d.DefaultOptions("-threads 2 -no_such_option 1"));
}

}  // namespace
