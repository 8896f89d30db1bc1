/*
 * Converts decoded FFmpeg audio blocks into the single output format set by SetOutput. Convert
 * first records the frame's layout, rate and sample format in the stream's TAudioParam. A frame
 * already in the output format is handed back from its own first plane. Any other frame goes
 * through the stream's resampler, made on demand, into resampled_, which every conversion reuses.
 * A new source format drops that stream's resampler, and a new output channel count drops the
 * cached output layout, so the next call rebuilds what it needs.
 */
#include "engine/tools/AudioResampler.h"

#include <cmath>
#include <string>

#include "engine/load/FFOptions.h"
#include "engine/base/Myutils.h"
#include "engine/load/FFAPI.h"
#include "engine/tools/FFDecoder.h"

namespace {

// Gives "none" when FFmpeg has no name for the value, for example the -1 of a not yet known
// format, so the log text never receives a null pointer.
std::string SampleFmtName(int AFormat) {
    const char* name = ff::av_get_sample_fmt_name(static_cast<AVSampleFormat>(AFormat));
    return name ? name : "none";
}

}  // namespace

void TResamplerDeleter::operator()(SwrContext* context) const {
    // Frees only when the swr_free entry of the ff table is loaded. swr_free takes the address and
    // nulls this local copy, not the owner's pointer.
    if (ff::swr_free) {
        ff::swr_free(&context);
    }
}

TAudioParam::TAudioParam() = default;
TAudioParam::~TAudioParam() = default;
TAudioParam::TAudioParam(TAudioParam&&) noexcept = default;
TAudioParam& TAudioParam::operator=(TAudioParam&&) noexcept = default;

void TAudioParam::Clear() {
    // -1 is the "unknown" mark that FollowSourceFormat tests, so the first block after Clear is
    // recorded without logging a format change.
    freq = channels = fmt = -1;
    channel_layout = AVChannelLayout{};
    swr_ctx.reset();
    st_idx = -1;
    next_pts = AV_NOPTS_VALUE;
}

int TAudioFormat::BytesPerSample() const {
    // Gives 0 when the FFmpeg function is not loaded, and FFmpeg itself gives 0 for a format it
    // does not know.
    return ff::av_get_bytes_per_sample ? ff::av_get_bytes_per_sample(static_cast<AVSampleFormat>(sampleFormat))
                                       : 0;
}

int64_t TAudioFormat::DurationOf(int ASize) const {
    // Example: stereo S16 at 44100 Hz uses 4 bytes per sample frame, so 176400 bytes give 176400 *
    // 1000000 / 2 / 44100 / 2 = 1000000 microseconds.
    return std::llround(static_cast<double>(ASize) * 1000000.0 / BytesPerSample() / sampleRate / channels);
}

TAudioResampler::TAudioResampler(TCustomDecoder& log) : log_(log) {}

TAudioResampler::~TAudioResampler() = default;

bool TAudioResampler::SetOutput(const TAudioFormat& AFormat) {
    // The cached layout is kept when the channel count stays the same, because IsOutputFormat
    // derives it only from that count.
    if (AFormat == output_) {
        return false;
    }
    if (AFormat.channels != output_.channels) {
        outputLayout_ = AVChannelLayout{};
    }
    output_ = AFormat;
    return true;
}

void TAudioResampler::FollowSourceFormat(const AVFrame* frame, TAudioParam& param) {
    AVChannelLayout layout{};
    // A frame with no channels or an unspecified channel order gets FFmpeg's default layout for
    // its channel count, so the comparisons below and the resampler always see a concrete layout.
    if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        layout = frame->ch_layout;
    } else {
        ff::av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
    }
    const int channels = layout.nb_channels;
    if (ff::av_channel_layout_compare(&layout, &param.channel_layout) == 0 && channels == param.channels &&
        frame->sample_rate == param.freq && frame->format == param.fmt) {
        return;
    }
    // A param still at -1 has seen no block yet, so the first format is stored silently. A later
    // change is logged, and the stream's resampler is dropped because it was built for the old
    // input.
    if (param.channels != -1) {
        log_.DoErrLog(AV_LOG_INFO,
                      Format("Audio stream #%d frame changed from %d Hz %s %d channels to %d Hz %s %d channels",
                             param.st_idx, param.freq, SampleFmtName(param.fmt).c_str(), param.channels,
                             frame->sample_rate, SampleFmtName(frame->format).c_str(), channels));
        param.swr_ctx.reset();
    }
    param.channel_layout = layout;
    param.channels = channels;
    param.freq = frame->sample_rate;
    param.fmt = frame->format;
}

bool TAudioResampler::IsOutputFormat(const TAudioParam& param) {
    // Built lazily: SetOutput empties it when the channel count changes, and the next check
    // rebuilds it as the default layout for the new count.
    if (outputLayout_.nb_channels == 0) {
        ff::av_channel_layout_default(&outputLayout_, output_.channels);
    }
    return ff::av_channel_layout_compare(&outputLayout_, &param.channel_layout) == 0 &&
           output_.channels == param.channels && output_.sampleRate == param.freq &&
           output_.sampleFormat == param.fmt;
}

TConvertedAudio TAudioResampler::Convert(const AVFrame* frame, TAudioParam& param) {
    FollowSourceFormat(frame, param);
    if (IsOutputFormat(param)) {
        // Pass-through uses only the first plane, with its size computed for all channels at
        // alignment 1. This holds for the interleaved output format, where every channel lives in
        // that one plane.
        return {frame->extended_data[0],
                ff::av_samples_get_buffer_size(nullptr, param.channels, frame->nb_samples,
                                               static_cast<AVSampleFormat>(frame->format), 1)};
    }
    if (!EnsureResampler(param)) {
        return {nullptr, -1};
    }
    return Resample(frame, param);
}

bool TAudioResampler::EnsureResampler(TAudioParam& param) {
    if (param.swr_ctx) {
        return true;
    }
    SwrContext* swr = nullptr;
    // The new context belongs to param as soon as allocation succeeds. If swr_init fails,
    // resetting it frees the context, so the check below reports failure.
    if (ff::swr_alloc_set_opts2(&swr, &outputLayout_, static_cast<AVSampleFormat>(output_.sampleFormat),
                                output_.sampleRate, &param.channel_layout,
                                static_cast<AVSampleFormat>(param.fmt), param.freq, 0, nullptr) >= 0) {
        param.swr_ctx.reset(swr);
        if (ff::swr_init(swr) < 0) {
            log_.DoErrLog(AV_LOG_FATAL, "swr_init() failed");
            param.swr_ctx.reset();
        }
    }
    const std::string formats =
        Format("%d Hz %s %d channels to %d Hz %s %d channels", param.freq, SampleFmtName(param.fmt).c_str(),
               param.channels, output_.sampleRate, SampleFmtName(output_.sampleFormat).c_str(),
               output_.channels);
    if (!param.swr_ctx) {
        log_.DoErrLog(AV_LOG_ERROR, "Can not resample " + formats);
        return false;
    }
    log_.DoErrLog(AV_LOG_INFO, "need resample " + formats);
    return true;
}

TConvertedAudio TAudioResampler::Resample(const AVFrame* frame, TAudioParam& param) {
    const auto outputFormat = static_cast<AVSampleFormat>(output_.sampleFormat);
    // Room for the rate-converted count plus 256 samples of slack. Example: 1024 samples from
    // 48000 to 44100 Hz gives 1024 * 44100 / 48000 = 940, plus 256 = 1196 samples, which is 4784
    // bytes for stereo S16.
    const int capacity =
        static_cast<int>(static_cast<int64_t>(frame->nb_samples) * output_.sampleRate / frame->sample_rate) +
        256;
    const int bytes = ff::av_samples_get_buffer_size(nullptr, output_.channels, capacity, outputFormat, 1);
    if (bytes < 0) {
        log_.DoErrLog(AV_LOG_ERROR, "av_fast_malloc() failed");
        return {nullptr, AVERROR(ENOMEM)};
    }
    // The buffer only grows, so one allocation serves later blocks of the same or smaller size.
    if (static_cast<int>(resampled_.size()) < bytes) {
        resampled_.resize(static_cast<size_t>(bytes));
    }
    uint8_t* out = resampled_.data();
    const int converted = ff::swr_convert(param.swr_ctx.get(), &out, capacity,
                                          const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) {
        log_.DoErrLog(AV_LOG_ERROR, print_error("swr_convert() failed", converted));
        return {nullptr, converted};
    }
    // When the output filled every slot, more converted samples may still be held in the context.
    // Calling swr_init again starts the context from a fresh state before the next block.
    if (converted == capacity) {
        log_.DoErrLog(AV_LOG_ERROR, "warning: audio buffer is probably too small");
        ff::swr_init(param.swr_ctx.get());
    }
    // The size is converted sample frames times FrameBytes. Example: 940 frames of stereo S16 give
    // 3760 bytes.
    return {resampled_.data(), converted * output_.FrameBytes()};
}
