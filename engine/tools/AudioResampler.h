// Audio in one output format: every decoded block, whatever its layout, rate and sample format, is
// converted into the format the decoder hands out (by default stereo, 44100 Hz, signed 16-bit
// interleaved). A block already in that format passes as it is; any other goes through a resampler that
// each stream keeps in its own TAudioParam, made on the stream's first block and again when the stream's
// format or the output format changes.
//
// One thread at a time uses a resampler.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

class TCustomDecoder;

struct TResamplerDeleter {
    void operator()(SwrContext* context) const;
};
using TResamplerPtr = std::unique_ptr<SwrContext, TResamplerDeleter>;

// A stream's audio source format and its resampler; -1 (and an empty layout) for unknown.
struct TAudioParam {
    TAudioParam();
    ~TAudioParam();
    TAudioParam(TAudioParam&&) noexcept;
    TAudioParam& operator=(TAudioParam&&) noexcept;
    // Back to unknown, the resampler freed.
    void Clear();

    int32_t freq = -1;
    int32_t channels = -1;
    AVChannelLayout channel_layout{};
    int32_t fmt = -1;
    TResamplerPtr swr_ctx;
    int32_t st_idx = -1;
    // Where the stream's next block starts, microseconds on the file's clock, for blocks without a stamp.
    int64_t next_pts = AV_NOPTS_VALUE;
    // The seek whose drop point this stream has reached; later blocks are kept whole.
    int64_t seekSerial = 0;
};
using PAudioParam = TAudioParam*;

// The output format: interleaved samples of one FFmpeg sample format.
struct TAudioFormat {
    int32_t channels = 2;
    int32_t sampleRate = 44100;
    int32_t sampleFormat = AV_SAMPLE_FMT_S16;

    bool operator==(const TAudioFormat&) const = default;
    // 0 for a sample format FFmpeg does not know (or before its libraries are loaded).
    int BytesPerSample() const;
    // Bytes of one sample of every channel.
    int FrameBytes() const { return BytesPerSample() * channels; }
    // Microseconds that ASize bytes last.
    int64_t DurationOf(int ASize) const;
};

// A converted block: AData points into the frame or into the resampler's own buffer, valid until the
// next conversion.
struct TConvertedAudio {
    const uint8_t* data = nullptr;
    int size = 0;
};

class TAudioResampler {
public:
    // log is the component whose error path reports format changes and failures.
    explicit TAudioResampler(TCustomDecoder& log);
    ~TAudioResampler();
    TAudioResampler(const TAudioResampler&) = delete;
    TAudioResampler& operator=(const TAudioResampler&) = delete;

    const TAudioFormat& Output() const { return output_; }
    // False when AFormat is the present output format. Resamplers made for the old one must be closed by
    // their holders (TAudioParam::swr_ctx) before the next conversion.
    bool SetOutput(const TAudioFormat& AFormat);

    // frame in the output format; param follows the frame's own format (a change is logged and drops
    // the stream's resampler). A negative size is an FFmpeg error.
    TConvertedAudio Convert(const AVFrame* frame, TAudioParam& param);

private:
    // Takes the frame's format into param; a change of format drops the stream's resampler.
    void FollowSourceFormat(const AVFrame* frame, TAudioParam& param);
    bool IsOutputFormat(const TAudioParam& param);
    // The stream's resampler, made when it has none; false (logged) when FFmpeg refuses the conversion.
    bool EnsureResampler(TAudioParam& param);
    TConvertedAudio Resample(const AVFrame* frame, TAudioParam& param);

    TCustomDecoder& log_;
    TAudioFormat output_;
    AVChannelLayout outputLayout_{};  // empty until needed: the default layout of the channel count
    std::vector<uint8_t> resampled_;
};
