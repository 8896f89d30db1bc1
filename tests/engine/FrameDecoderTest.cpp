/*
 * Drives TFFDecoder over clips made with ffmpeg through MakeFixture. They are a 64x48 video whose
 * time and red level reveal each frame's number, a 48 kHz AAC tone, a PNG sequence, and h264 files
 * with B-frames in several containers. The tests decode in order, seek, step between key frames
 * and single frames, convert pictures to bitmaps and resample audio. They check times, colours,
 * log lines and error texts. ExactSeekTest decodes each container once, matches every picture with
 * ffmpeg's framemd5 digest and records its time. Later seeks are then mapped back to a picture
 * index by time.
 */
#include "engine/tools/FrameDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>


extern "C" {
#include <libswscale/swscale.h>
}

#include "engine/load/FFAPI.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/Md5Text.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"

namespace {

// 2 s of 64x48 pictures at 25 fps whose red level is 5 x the frame number, a key frame every 10 frames.
std::string NumberedFrames() {
    // With -bf 0, decode order equals presentation order, and the huge sc_threshold stops
    // scene-cut key frames, so key frames fall only on multiples of 10; frame N ends with red 5N,
    // at most 245 for frame 49.
    return testsupport::MakeFixture(
               "h19_numbered_frames_g10.mkv",
               {"-f", "lavfi", "-i",
                "color=c=black:s=64x48:r=25:d=2,format=rgb24,geq=r='5*N':g='128':b='255-5*N'", "-c:v",
                "mpeg4", "-q:v", "2", "-g", "10", "-bf", "0", "-sc_threshold", "1000000000", "-pix_fmt",
                "yuv420p", "{out}"})
        .string();
}

// 1 s of a 441 Hz sine in 48 kHz stereo AAC (float planar once decoded).
std::string Aac48k() {
    // The 48 kHz rate differs from the 44100 Hz output the audio tests expect by default, so these
    // blocks go through the resampler.
    return testsupport::MakeFixture("h19_sine_48k.mp4",
                                    {"-f", "lavfi", "-i", "sine=frequency=441:sample_rate=48000:duration=1",
                                     "-ac", "2", "-c:a", "aac", "{out}"})
        .string();
}

// Shows what the decoder keeps from its options and its streams.
class TOpenFrameDecoder : public TFFDecoder {
public:
    // Each accessor reads protected decoder state: the picture converter's scaler flags, the frame
    // rate chosen for the video stream and the opened file's streams.
    int ScalerFlags() const { return FFormatConv.sws_flags(); }
    AVRational FrameRate() const { return FFrameRate; }
    AVStream* Stream(int AIndex) { return FFileHandle->streams[AIndex]; }
    // Runs the video stream choice again, so a test can alter a stream's rates after loading and
    // see what rate is chosen.
    int SelectVideo(int AIndex) { return SelectVideoStreamIndex(AIndex); }
};

class FrameDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { enginetest::LoadPlayerLibraries(); }
};

// The red level of the picture's centre through the decoder's own bitmap copy.
int CentreRed(TFFDecoder& d) {
    // Reads the pixel at column 32 of row 24 through CopyToBitmap; in 32-bit BGRA the red byte is
    // at offset 2.
    TBitmap bitmap;
    EXPECT_TRUE(d.CopyToBitmap(bitmap)) << d.LastErrMsg();
    EXPECT_EQ(bitmap.Width(), 64);
    EXPECT_EQ(bitmap.Height(), 48);
    // Returning -1 on a wrong height keeps ScanLine(24) from being read on a bitmap without that
    // row; the EXPECT above already reports the failure.
    if (bitmap.Height() != 48) {
        return -1;
    }
    EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
    return bitmap.ScanLine(24)[32 * 4 + 2];  // B, G, R, A
}

void ExpectPictureOfFrame(TFFDecoder& d, int AFrame) {
    // Times are in microseconds, 40000 per frame at 25 fps; the red level may drift by up to 4
    // from 5 x the frame number after lossy coding.
    EXPECT_EQ(d.FrameInfo().PTS, AFrame * 40000);
    EXPECT_NEAR(CentreRed(d), 5 * AFrame, 4) << "frame " << AFrame;
}

TEST_F(FrameDecoderTest, PicturesComeInOrderWithTheirTimesAndColoursUntilTheEnd) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames())) << d.LastErrMsg();
    playertest::LogCapture log;
    int count = 0;
    // Decode returns false once no picture is left; the cap of 60 ends the loop if it never does.
    while (d.Decode()) {
        ASSERT_TRUE(d.FrameInfo().Ready);
        EXPECT_EQ(d.FrameInfo().Width, 64);
        EXPECT_EQ(d.FrameInfo().IsKeyFrame, count % 10 == 0) << count;
        ExpectPictureOfFrame(d, count);
        ++count;
        ASSERT_LE(count, 60);
    }
    EXPECT_EQ(count, 50);  // every picture, the ones the decoder still held at the end included
    EXPECT_TRUE(d.IsEOF());
    EXPECT_TRUE(log.Contains("TFFDecoder.Decode() for video: stream eof reached.")) << log.All();
    // Past the end of the stream, Decode keeps returning false.
    EXPECT_FALSE(d.Decode());

    // A seek clears the end of stream.
    ASSERT_TRUE(d.Seek(0));
    EXPECT_FALSE(d.IsEOF());
    ASSERT_TRUE(d.Decode());
    ExpectPictureOfFrame(d, 0);
}

TEST_F(FrameDecoderTest, SeekingLandsOnAKeyFrameAndDecodingGoesOnFromThere) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames()));
    ASSERT_TRUE(d.Decode());
    // 1200000 µs is frame 30, itself a key frame; until the next Decode, no picture is marked
    // ready.
    ASSERT_TRUE(d.Seek(1200000));
    EXPECT_FALSE(d.FrameInfo().Ready);
    ASSERT_TRUE(d.Decode());
    ExpectPictureOfFrame(d, 30);
    ASSERT_TRUE(d.Decode());
    ExpectPictureOfFrame(d, 31);

    // 400000 µs is frame 10, which is also a key frame, so a backward seek lands on it.
    ASSERT_TRUE(d.Seek(400000, {sfBackward}));
    ASSERT_TRUE(d.Decode());
    ExpectPictureOfFrame(d, 10);
}

TEST_F(FrameDecoderTest, SteppingToKeyFramesAndToThePreviousFrame) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames()));
    ASSERT_TRUE(d.Seek(1200000));
    // The seek lands on frame 30, so four decodes end on frame 33.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(d.Decode());
    }
    ExpectPictureOfFrame(d, 33);

    ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 32);

    // From frame 32, the previous key frame is 30; from key frame 30, it is the one before, 20.
    ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 30);
    EXPECT_TRUE(d.FrameInfo().IsKeyFrame);

    ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 20);

    ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 30);

    // The previous frame of a key frame lies before that key frame.
    ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 29);
}

TEST_F(FrameDecoderTest, SteppingBackNearTheStartStopsAtTheFirstPicture) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames()));
    // Three decodes reach frame 2; stepping back to the previous key frame gives frame 0, and
    // stepping back a frame from 0 stays on 0.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(d.Decode());
    }
    ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 0);
    ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 0);
    ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
    ExpectPictureOfFrame(d, 10);
}

TEST_F(FrameDecoderTest, DeinterlacingKeepsAFlatPictureAndSwitchesItselfOffWhereItCannotWork) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames()));
    // On the yuv420p clip, deinterlacing stays on and the colours still match the frame number.
    d.Deinterlace = true;
    ASSERT_TRUE(d.Decode());
    EXPECT_TRUE(d.Deinterlace);
    ExpectPictureOfFrame(d, 0);

    const auto yuv444 =
        testsupport::MakeFixture("h19_yuv444.mkv", {"-f", "lavfi", "-i", "color=c=red:s=64x48:r=25:d=0.2",
                                                    "-c:v", "ffv1", "-pix_fmt", "yuv444p", "{out}"});
    ASSERT_TRUE(d.LoadFile(yuv444.string()));
    ASSERT_TRUE(d.Decode());
    // On the yuv444p clip, deinterlacing fails, switches itself off and records the message, while
    // the decoded red picture stays usable.
    EXPECT_FALSE(d.Deinterlace);
    EXPECT_EQ(d.LastErrMsg(), "deinterlacing failed.");
    EXPECT_TRUE(d.FrameInfo().Ready);  // the picture is kept as decoded
    EXPECT_GT(CentreRed(d), 200);
}

TEST_F(FrameDecoderTest, ThePictureConvertsToEveryBitmapDepth) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames()));
    // Before any Decode, there is no bitmap and the reason is left in LastErrMsg.
    EXPECT_EQ(d.GetBitmapPtr(), nullptr);
    EXPECT_EQ(d.LastErrMsg(), "picture not ready, please decode first");
    ASSERT_TRUE(d.Decode());
    // Each depth, 8 bits included, gives a DIB of the picture's size with bmBitsPixel equal to the
    // depth set.
    for (const int bits : {8, 16, 24, 32}) {
        d.SetBitmapBitsPixel(bits);
        const TDIB* dib = d.GetBitmapPtr();
        ASSERT_NE(dib, nullptr) << bits;
        EXPECT_EQ(dib->bmWidth, 64);
        EXPECT_EQ(dib->bmHeight, 48);
        EXPECT_EQ(dib->bmBitsPixel, bits);
    }
}

TEST_F(FrameDecoderTest, AStillImageSequenceCannotBeSeekedAndKeepsItsPicture) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(testsupport::MakeClip(testsupport::Clip::PngSequence).string(), "image2"))
        << d.LastErrMsg();
    // The image2 demuxer refuses seeking, with the format's name in the message.
    EXPECT_FALSE(d.Seek(0));
    EXPECT_EQ(d.LastErrMsg(), "\"image2\" format cannot to be seeked.");
    ASSERT_TRUE(d.Decode());
    const int64_t pts = d.FrameInfo().PTS;
    const int64_t position = d.FrameInfo().Position;
    // A second Decode gives back the same PTS and position, so the decoder keeps its picture.
    ASSERT_TRUE(d.Decode());
    EXPECT_EQ(d.FrameInfo().PTS, pts);
    EXPECT_EQ(d.FrameInfo().Position, position);
}

TEST_F(FrameDecoderTest, AnAdoptedFileIsNeverDecodedOrSeeked) {
    TCustomDecoder owner;
    ASSERT_TRUE(owner.LoadFile(NumberedFrames()));
    TFFDecoder d;
    // The handle belongs to owner; with an adopted handle, each decode or seek entry point throws
    // instead of reading from it.
    d.SetFileHandle(owner.FileHandle());
    const std::vector<std::function<void()>> calls = {[&] { d.Decode(); }, [&] { d.Decode(dtBoth); },
                                                      [&] { d.DecodeAudio(); }, [&] { d.Seek(0); },
                                                      [&] { d.DecodeNextKeyFrame(); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "file cannot be seeked, handle is readonly.");
        }
    }
    // Dropping the handle turns decoding into a plain failure with a reason, not an exception.
    d.SetFileHandle(nullptr);
    EXPECT_FALSE(d.Decode());
    EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
}

TEST_F(FrameDecoderTest, WrongStreamsAreRefusedWithTheirReason) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames()));
    // The numbered clip has no audio stream and no stream #3: audio calls fail, ReadAudio returns
    // -1 and Decode(dtAudio) reports drError.
    EXPECT_FALSE(d.DecodeAudio());
    EXPECT_EQ(d.LastErrMsg(), "no audio stream.");
    EXPECT_EQ(d.ReadAudio(nullptr, 10), -1);
    EXPECT_FALSE(d.Decode(3));
    EXPECT_EQ(d.LastErrMsg(), "stream index #3 is invalid.");
    EXPECT_EQ(d.Decode(dtAudio), drError);
}

TEST_F(FrameDecoderTest, FloatPlanarAudioIsDeliveredAsStereoSixteenBitAt44100) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(Aac48k())) << d.LastErrMsg();
    playertest::LogCapture log;
    int64_t bytes = 0;
    int blocks = 0;
    int64_t lastPTS = -1;
    while (d.DecodeAudio()) {
        const TWaveInfo& wave = d.WaveInfo();
        ASSERT_TRUE(wave.Ready);
        // The default output is 44100 Hz 16-bit stereo, 4 bytes per sample frame, so every block
        // size is a multiple of 4.
        EXPECT_EQ(wave.SampleRate, 44100);
        EXPECT_EQ(wave.Channels, 2);
        EXPECT_EQ(wave.BytesPerSample, 2);
        EXPECT_EQ(wave.Size % 4, 0);
        EXPECT_GT(wave.PTS, lastPTS);
        lastPTS = wave.PTS;
        bytes += wave.Size;
        ++blocks;
        ASSERT_LT(blocks, 1000);
    }
    EXPECT_TRUE(d.IsEOF());
    // One second, give or take the encoder's priming and the resampler's delay.
    EXPECT_NEAR(static_cast<double>(bytes), 44100.0 * 4, 4096.0 * 4);
    // A single log line means the resampler is set up once for the whole file.
    EXPECT_EQ(log.Count("need resample 48000 Hz fltp 2 channels to 44100 Hz s16 2 channels"), 1) << log.All();
}

TEST_F(FrameDecoderTest, ReadAudioHandsOutTheBlockInPiecesAndAnswersSizeQueries) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(Aac48k()));
    // A null buffer only asks how many bytes of the current block are left, decoding a block if
    // none is in hand; asking again consumes nothing.
    const int available = d.ReadAudio(nullptr, 1 << 20);
    ASSERT_GT(available, 0);
    EXPECT_EQ(d.ReadAudio(nullptr, 1 << 20), available);  // nothing consumed
    std::vector<uint8_t> block(static_cast<size_t>(available));
    ASSERT_EQ(d.ReadAudio(block.data(), 10), 10);
    EXPECT_EQ(d.ReadAudio(nullptr, 1 << 20), available - 10);
    // Asking for more than remains returns only the remaining bytes, available - 10, so the two
    // reads fill the block exactly.
    ASSERT_EQ(d.ReadAudio(block.data() + 10, available), available - 10);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), d.WaveInfo().Buffer));
    // Once the block is used up, the size query decodes the next one.
    EXPECT_GT(d.ReadAudio(nullptr, 1 << 20), 0);  // the next block

    // A seek drops what was left of the block.
    ASSERT_TRUE(d.Seek(500000));
    // The block read after the seek starts no earlier than 0.1 s before the 0.5 s target.
    EXPECT_GT(d.ReadAudio(block.data(), 4), 0);
    EXPECT_GE(d.WaveInfo().PTS, 400000);
}

TEST_F(FrameDecoderTest, ChangingTheChannelCountGivesMonoBlocks) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(Aac48k()));
    ASSERT_TRUE(d.DecodeAudio());
    // The channel count changes at once in WaveInfo, and the block in hand is dropped.
    d.SetDesireAudioChannels(1);
    EXPECT_EQ(d.WaveInfo().Channels, 1);
    EXPECT_FALSE(d.WaveInfo().Ready);
    ASSERT_TRUE(d.DecodeAudio());
    EXPECT_EQ(d.WaveInfo().Channels, 1);
    // 88200 bytes per second is 44100 Hz × 2 bytes × 1 channel, so a 2048-byte block lasts about
    // 23220 µs.
    EXPECT_EQ(d.WaveInfo().BytesPerSecond, 88200);
    // A block's duration follows from its size in the new format.
    EXPECT_NEAR(static_cast<double>(d.WaveInfo().Duration), d.WaveInfo().Size * 1e6 / 88200.0, 1.0);
}

// Each part of the output format: a change drops the block in hand and the next blocks come in the new
// format, the same value changes nothing.
TEST_F(FrameDecoderTest, EachOutputFormatSettingGivesBlocksInThatFormat) {
    struct TCase {
        const char* name;
        // Points at the setter under test, so one loop covers channels, rate and sample format.
        void (TFFDecoder::*set)(int);
        int value;
        int channels;
        int sampleRate;
        int sampleFormat;
    };
    const TCase cases[] = {
        {"mono", &TFFDecoder::SetDesireAudioChannels, 1, 1, 44100, AV_SAMPLE_FMT_S16},
        {"48 kHz", &TFFDecoder::SetDesireAudioSampleRate, 48000, 2, 48000, AV_SAMPLE_FMT_S16},
        {"22050 Hz", &TFFDecoder::SetDesireAudioSampleRate, 22050, 2, 22050, AV_SAMPLE_FMT_S16},
        {"32-bit", &TFFDecoder::SetDesireAudioSampleFormat, AV_SAMPLE_FMT_S32, 2, 44100, AV_SAMPLE_FMT_S32},
        {"float", &TFFDecoder::SetDesireAudioSampleFormat, AV_SAMPLE_FMT_FLT, 2, 44100, AV_SAMPLE_FMT_FLT},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TFFDecoder d;
        ASSERT_TRUE(d.LoadFile(Aac48k()));
        ASSERT_TRUE(d.DecodeAudio());
        // The default format again: the block in hand stays.
        d.SetDesireAudioChannels(2);
        d.SetDesireAudioSampleRate(44100);
        d.SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16);
        EXPECT_TRUE(d.WaveInfo().Ready);

        (d.*c.set)(c.value);
        EXPECT_FALSE(d.WaveInfo().Ready);
        EXPECT_EQ(d.DesireAudioChannels(), c.channels);
        EXPECT_EQ(d.DesireAudioSampleRate(), c.sampleRate);
        EXPECT_EQ(d.DesireAudioSampleFormat(), c.sampleFormat);
        // For example, S16 gives 2 bytes, and S32 and FLT give 4 bytes each.
        const int bytesPerSample = ff::av_get_bytes_per_sample(static_cast<AVSampleFormat>(c.sampleFormat));
        // Blocks after the first: the resampler made for the new format has filled its delay.
        int64_t seconds = 0;
        for (int block = 0; block < 3; ++block) {
            ASSERT_TRUE(d.DecodeAudio());
            const TWaveInfo& w = d.WaveInfo();
            EXPECT_EQ(w.Channels, c.channels);
            EXPECT_EQ(w.SampleRate, c.sampleRate);
            EXPECT_EQ(w.SampleFormat, c.sampleFormat);
            // For 48 kHz S16 stereo, this is 2 × 48000 × 2 = 192000 bytes per second.
            EXPECT_EQ(w.BytesPerSecond, bytesPerSample * c.sampleRate * c.channels);
            EXPECT_EQ(w.Size % (bytesPerSample * c.channels), 0);
            EXPECT_NEAR(static_cast<double>(w.Duration), w.Size * 1e6 / w.BytesPerSecond, 1.0);
            seconds += w.Duration;
        }
        // Three 1024-sample blocks of 48 kHz, whatever the output rate.
        EXPECT_NEAR(static_cast<double>(seconds), 3 * 1024 * 1e6 / 48000, 3000.0);
    }
}

TEST_F(FrameDecoderTest, DecodingBothKindsGivesPicturesAndSoundInFileOrder) {
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(testsupport::MakeClip(testsupport::Clip::VideoAudio).string()));
    int pictures = 0;
    int blocks = 0;
    for (int i = 0; i < 2000; ++i) {
        const TDecodeResult r = d.Decode(dtBoth);
        // drError ends the loop at the end of the file, and the 2000-call cap ends it if no error
        // ever comes; every result other than drVideo counts as a sound block.
        if (r == drError) {
            break;
        }
        (r == drVideo ? pictures : blocks)++;
    }
    EXPECT_TRUE(d.IsEOF());
    EXPECT_EQ(pictures, 50);
    // 2 s at 44100 Hz in 1024-sample frames is about 86 blocks.
    EXPECT_GT(blocks, 80);  // 2 s of 1024-sample AAC frames at 44.1 kHz
}

TEST_F(FrameDecoderTest, TheScalerFlagsOfTheOptionsReachThePictureConverter) {
    TOpenFrameDecoder d;
    ASSERT_TRUE(d.LoadFile(NumberedFrames())) << d.LastErrMsg();
    // The default scaler is bicubic; the sws_flags option reaches the converter only at the next
    // LoadFile, so the file is loaded again.
    EXPECT_EQ(d.ScalerFlags(), SWS_BICUBIC);
    ASSERT_TRUE(d.opt_default("sws_flags", "neighbor"));
    ASSERT_TRUE(d.LoadFile(NumberedFrames())) << d.LastErrMsg();
    EXPECT_EQ(d.ScalerFlags(), SWS_POINT);
}

// Without an average rate the codec's rate is taken when it agrees with the container's real base
// rate; h264 counts two ticks per frame, so its codec time base of 1/50 is 25 frames per second.
TEST_F(FrameDecoderTest, WithoutAnAverageRateTheCodecRateIsCheckedAgainstTheContainer) {
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();
    struct TCase {
        AVRational real;
        AVRational expected;
        const char* log;
    };
    const TCase cases[] = {
        {{25, 1}, {25, 1}, nullptr},
        {{30, 1},
         {30, 1},
         "Seems stream 0 codec frame rate differs from container frame rate: 50.00 (50/1) -> 30.00 (30/1)"},
    };
    for (const TCase& c : cases) {
        TOpenFrameDecoder d;
        ASSERT_TRUE(d.LoadFile(clip)) << d.LastErrMsg();
        // Clearing the average rate makes the choice fall back to comparing the codec rate with
        // r_frame_rate.
        d.Stream(0)->avg_frame_rate = AVRational{0, 0};
        d.Stream(0)->r_frame_rate = c.real;
        playertest::LogCapture log;
        // The selection returns the stream index it chose, here 0.
        ASSERT_EQ(d.SelectVideo(0), 0);
        EXPECT_EQ(av_cmp_q(d.FrameRate(), c.expected), 0)
            << d.FrameRate().num << "/" << d.FrameRate().den << " for " << c.real.num;
        if (c.log) {
            EXPECT_TRUE(log.Contains(c.log)) << log.All();
        } else {
            EXPECT_FALSE(log.Contains("Seems stream")) << log.All();
        }
    }
}

// h264 with two B-frames between references and a key frame every 12 frames (0.48 s): 4 s at 25 fps
// of a picture that differs in every frame.
std::vector<std::string> BFramesVideo(const std::string& AGop) {
    // -g and -keyint_min get the same value and scene cuts are off, so key frames come exactly
    // every AGop frames; 4 s at 25 fps is 100 pictures.
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=64x48:rate=25:duration=4",
            "-c:v",
            "libx264",
            "-bf",
            "2",
            "-g",
            AGop,
            "-keyint_min",
            AGop,
            "-sc_threshold",
            "0",
            "-pix_fmt",
            "yuv420p"};
}

std::string BFramesClip(const std::string& AFile, const std::string& AGop, const std::string& AFormat) {
    std::vector<std::string> args = BFramesVideo(AGop);
    // Adds the container format and the {out} placeholder for the fixture's output path.
    for (const char* a : {"-f", AFormat.c_str(), "{out}"}) {
        args.emplace_back(a);
    }
    return testsupport::MakeFixture(AFile, args).string();
}

// The AVI copy without its index chunk: readers then find key frames only by reading.
std::string WithoutIndex(const std::string& AAvi) {
    const std::filesystem::path target = testsupport::FixtureDir() / "h14_bframes_noidx.avi";
    // The stripped copy is made once and reused while it exists.
    if (!std::filesystem::exists(target)) {
        std::ifstream in(AAvi, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Everything from the last "idx1" on is dropped.
        const size_t index = bytes.rfind("idx1");
        EXPECT_NE(index, std::string::npos);
        // Writing to a .part file and then renaming keeps a half-written copy from ever bearing
        // the target name.
        const std::filesystem::path tmp = target.string() + ".part";
        std::ofstream(tmp, std::ios::binary) << bytes.substr(0, index);
        std::filesystem::rename(tmp, target);
    }
    return target.string();
}

// ffmpeg's own picture digests of the file, in presentation order.
std::vector<std::string> ReferenceDigests(const std::string& AFile) {
    const auto digests =
        testsupport::MakeFixture(std::filesystem::path(AFile).filename().string() + ".framemd5",
                                 {"-i", AFile, "-map", "0:v", "-f", "framemd5", "{out}"});
    std::ifstream in(digests);
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) {
        // Lines starting with '#' are headers; in the others, the digest is the last
        // space-separated field.
        if (!line.empty() && line[0] != '#') {
            result.push_back(line.substr(line.rfind(' ') + 1));
        }
    }
    return result;
}

// The MD5 of the current picture's planes, packed as ffmpeg's raw video packs them.
std::string PictureDigest(const TFFDecoder& d) {
    const TFrameInfo& picture = d.FrameInfo();
    // With alignment 1, the size equals the packed planes that the digest covers.
    const int size = ff::av_image_get_buffer_size(static_cast<AVPixelFormat>(picture.PixFmt), picture.Width,
                                                  picture.Height, 1);
    return enginetest::Md5Text(picture.Buffer.data(), static_cast<size_t>(size));
}

// Each container's seeks land on the key frame asked for and step to the exact frame, picture for
// picture as ffmpeg decodes the file.
class ExactSeekTest : public FrameDecoderTest, public ::testing::WithParamInterface<const char*> {
protected:
    // Decodes the whole file once: every picture must be ffmpeg's, in order; keeps their times.
    void DecodeAll(const std::string& AFile) {
        fReference = ReferenceDigests(AFile);
        // The file must hold exactly the 100 pictures that the B-frame fixtures encode.
        ASSERT_EQ(fReference.size(), 100u);
        ASSERT_TRUE(fDecoder.LoadFile(AFile)) << fDecoder.LastErrMsg();
        while (fDecoder.Decode()) {
            ASSERT_LT(fTimes.size(), fReference.size());
            ASSERT_EQ(PictureDigest(fDecoder), fReference[fTimes.size()]) << "picture " << fTimes.size();
            if (fDecoder.FrameInfo().IsKeyFrame) {
                // Key frames are recorded by picture index and times by PTS, in decoding order,
                // which must match ffmpeg's presentation order.
                fKeys.push_back(static_cast<int>(fTimes.size()));
            }
            fTimes.push_back(fDecoder.FrameInfo().PTS);
        }
        ASSERT_EQ(fTimes.size(), fReference.size());
    }
    // The index of the current picture, checked against ffmpeg's digest.
    int Current() {
        // The picture is found by its PTS; -1 marks a time that no decoded picture had.
        const auto at = std::find(fTimes.begin(), fTimes.end(), fDecoder.FrameInfo().PTS);
        if (at == fTimes.end()) {
            ADD_FAILURE() << "no picture at " << fDecoder.FrameInfo().PTS;
            return -1;
        }
        const int index = static_cast<int>(at - fTimes.begin());
        EXPECT_EQ(PictureDigest(fDecoder), fReference[static_cast<size_t>(index)]) << "picture " << index;
        return index;
    }
    // Seeks to the key frame before picture AIndex and decodes on to it.
    void GoTo(int AIndex) {
        // Seeks backward to the key frame at or before the picture's time, then decodes forward
        // until the PTS reaches that time.
        ASSERT_TRUE(fDecoder.Seek(fTimes[static_cast<size_t>(AIndex)], {sfBackward}));
        ASSERT_TRUE(fDecoder.Decode());
        while (fDecoder.FrameInfo().PTS < fTimes[static_cast<size_t>(AIndex)]) {
            ASSERT_TRUE(fDecoder.Decode());
        }
        ASSERT_EQ(Current(), AIndex);
    }

    TFFDecoder fDecoder;
    std::vector<std::string> fReference;
    std::vector<int64_t> fTimes;
    std::vector<int> fKeys;
};

std::string ExactSeekClip(const std::string& AName) {
    if (AName == "avi without index") {
        // The AVI is written with a GOP of 12 and then stripped of its index.
        return WithoutIndex(BFramesClip("h14_bframes.avi", "12", "avi"));
    }
    if (AName == "ts with one key frame") {
        // A GOP of 1000 exceeds the 100 pictures, so picture 0 is the only key frame.
        return BFramesClip("h14_bframes_one_key.ts", "1000", "mpegts");
    }
    static const std::map<std::string, std::string> kFormats = {
        {"mp4", "mp4"}, {"mkv", "matroska"}, {"flv", "flv"}, {"ts", "mpegts"}, {"avi", "avi"}};
    return BFramesClip("h14_bframes." + AName, "12", kFormats.at(AName));
}

TEST_P(ExactSeekTest, SeeksAndStepsLandOnTheExactPicture) {
    const std::string name = GetParam();
    ASSERT_NO_FATAL_FAILURE(DecodeAll(ExactSeekClip(name)));
    const bool oneKey = name == "ts with one key frame";
    if (oneKey) {
        EXPECT_EQ(fKeys, std::vector<int>{0});
    } else {
        // With a GOP of 12, key frames are pictures 0, 12, ... 96.
        EXPECT_EQ(fKeys, (std::vector<int>{0, 12, 24, 36, 48, 60, 72, 84, 96}));
    }
    // The start, from the end of the file.
    ASSERT_TRUE(fDecoder.Seek(0));
    ASSERT_TRUE(fDecoder.Decode()) << fDecoder.LastErrMsg();
    EXPECT_EQ(Current(), 0);
    // Backward: the last key frame at or before the time.
    ASSERT_TRUE(fDecoder.Seek(fTimes[30] + 10000, {sfBackward}));
    ASSERT_TRUE(fDecoder.Decode());
    EXPECT_EQ(Current(), oneKey ? 0 : 24);
    ASSERT_TRUE(fDecoder.Seek(fTimes[24], {sfBackward}));
    ASSERT_TRUE(fDecoder.Decode());
    EXPECT_EQ(Current(), oneKey ? 0 : 24);
    if (!oneKey) {
        // Forward: the first key frame at or after the time.
        ASSERT_TRUE(fDecoder.Seek(fTimes[13]));
        ASSERT_TRUE(fDecoder.Decode());
        EXPECT_EQ(Current(), 24);
        ASSERT_TRUE(fDecoder.Seek(fTimes[12]));
        ASSERT_TRUE(fDecoder.Decode());
        EXPECT_EQ(Current(), 12);
        // Key frame steps.
        ASSERT_NO_FATAL_FAILURE(GoTo(10));
        // From picture 10 the next key frame is 12; below, from picture 30 the previous key frame
        // is 24.
        ASSERT_TRUE(fDecoder.DecodeNextKeyFrame());
        EXPECT_EQ(Current(), 12);
        ASSERT_NO_FATAL_FAILURE(GoTo(30));
        ASSERT_TRUE(fDecoder.DecodePreviousKeyFrame()) << fDecoder.LastErrMsg();
        EXPECT_EQ(Current(), 24);
    }
    // The previous frame, from a frame between key frames and from a key frame.
    for (const int from : {30, 24, 1}) {
        ASSERT_NO_FATAL_FAILURE(GoTo(from));
        ASSERT_TRUE(fDecoder.DecodePreviousFrame()) << fDecoder.LastErrMsg() << " from " << from;
        EXPECT_EQ(Current(), from - 1) << "from " << from;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, ExactSeekTest,
                         ::testing::Values("mp4", "mkv", "flv", "ts", "avi", "avi without index",
                                           "ts with one key frame"),
                         [](const ::testing::TestParamInfo<const char*>& AInfo) {
                             std::string name = AInfo.param;
                             // Spaces are replaced because gtest parameter names may hold only
                             // letters, digits and underscores.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
