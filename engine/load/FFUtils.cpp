/*
 * Implements the shared helpers declared in FFUtils.h: conversions between TDateTime days and Unix
 * seconds, texts for durations, time zones, codecs and captions, lookups in FFmpeg dictionaries
 * and registration lists, and in-place sample mixing. Calls go through the ff:: bindings. Only the
 * registration helpers and TPacketFree test a binding before calling it, so the other helpers need
 * the libraries loaded.
 */
#include "engine/load/FFUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

bool isprint(uint8_t byte) {
    return byte >= 32 && byte <= 126;
}

std::string GetTimeZoneAbbreviation() {
    // tzset refreshes the timezone global from TZ before it is read. Example: one hour east of
    // UTC, timezone is -3600, biasMinutes is -60 and seconds is -3600, giving "UTC-01:00".
    tzset();
    const long biasMinutes = timezone / 60;  // UTC minus local time, standard time
    const auto seconds =
        static_cast<int64_t>(std::nearbyint(static_cast<double>(biasMinutes) / 1440.0 * 86400.0));
    if (seconds == 0) {
        return "UTC";
    }
    const int64_t magnitude = seconds < 0 ? -seconds : seconds;
    return Format("%s%s%.2d:%.2d", "UTC", biasMinutes < 0 ? "-" : "+", static_cast<int>(magnitude / 3600),
                  static_cast<int>(magnitude % 3600 / 60));
}

// Days after kUnixDateDelta times 86400, rounded to the nearest second: half a day after it gives
// 43200.
int64_t DateTimeToUnix(TDateTime ADateTime) {
    return static_cast<int64_t>(std::nearbyint((ADateTime - kUnixDateDelta) * 86400.0));
}

int64_t DateTimeToUnixEx(TDateTime ADateTime) {
    return static_cast<int64_t>(std::nearbyint((ADateTime - kUnixDateDelta - DateTimeOffset()) * 86400.0));
}

TDateTime UnixToDateTime(int64_t AUnixTime) {
    return static_cast<double>(AUnixTime) / 86400.0 + kUnixDateDelta;
}

std::string DurationToStr(int64_t ADuration) {
    if (ADuration == AV_NOPTS_VALUE) {
        return "N/A";
    }
    // Adding 5000 µs rounds to the nearest millisecond before the digits are cut. Example:
    // 3723456789 becomes 3723461789, so secs is 3723 and us is 461789, printing "01:02:03.461".
    // Hours do not wrap at 24.
    const int64_t shifted = ADuration + 5000;
    const int64_t secs = shifted / 1000000;
    const int64_t us = shifted % 1000000;
    return Format("%.2d:%.2d:%.2d.%.3d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60), static_cast<int>(us * 1000 / 1000000));
}

std::string DurationToStr(int64_t ADuration, AVRational timeBase) {
    const AVRational microseconds{1, AV_TIME_BASE};
    // Only a real time in another base is rescaled, e.g. 90000 in 1/90000 becomes 1000000.
    // AV_NOPTS_VALUE passes through unchanged, so it still prints "N/A".
    if (ADuration != AV_NOPTS_VALUE && av_cmp_q(timeBase, microseconds) != 0) {
        ADuration = ff::av_rescale_q(ADuration, timeBase, microseconds);
    }
    return DurationToStr(ADuration);
}

int64_t GetFrameInterval(AVRational frameRate) {
    if (frameRate.num != 0 && frameRate.den != 0) {
        // The value is widened to 64 bits before the multiply, and the division truncates, so
        // 30000/1001 fps gives 33366.
        return int64_t{1000000} * frameRate.den / frameRate.num;
    }
    return 1000000 / 25;
}

std::string GetMetaValue(const AVDictionary* dict, const std::string& key, const std::string& fallback) {
    // Flags 0 leaves AV_DICT_MATCH_CASE off, so the key matches without regard to case. A missing
    // entry and a null value both yield the fallback.
    const AVDictionaryEntry* entry = ff::av_dict_get(dict, key.c_str(), nullptr, 0);
    return entry && entry->value ? std::string(entry->value) : fallback;
}

namespace {

std::string TrimSpaces(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string GetCodecName(const AVCodecContext* context, bool encoder) {
    const AVCodec* codec = encoder ? ff::avcodec_find_encoder(context->codec_id)
                                    : ff::avcodec_find_decoder(context->codec_id);
    if (codec) {
        const std::string longName = TrimSpaces(codec->long_name ? codec->long_name : "");
        return longName.empty() ? std::string(codec->name) : Format("%s(%s)", codec->name, longName.c_str());
    }
    if (context->codec_id == 0x20000) {
        return "mpeg2ts";
    }
    // The tag's bytes are taken low byte first, so bytes 'a','b','c','d' print "abcd /
    // 0x64636261". Any unprintable byte falls back to lowercase hex of at least four digits.
    const unsigned tag = context->codec_tag;
    const uint8_t bytes[4] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                              static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24)};
    if (std::all_of(bytes, bytes + 4, [](uint8_t b) { return isprint(b); })) {
        return Format("%c%c%c%c / 0x%04X", bytes[0], bytes[1], bytes[2], bytes[3], tag);
    }
    return Format("0x%04x", tag);
}

std::string AVMediaTypeCaption(int mediaType) {
    static const char* const kCaptions[] = {"Video", "Audio", "Data", "Subtitle", "Attachment"};
    return mediaType >= 0 && mediaType < 5 ? kCaptions[mediaType] : "Unknown";
}

std::string AVPictureTypeCaption(int pictureType) {
    static const char* const kCaptions[] = {
        "Intra",           "Predicted",           "Bi-dir predicted", "S(GMC)-VOP MPEG4",
        "Switching Intra", "Switching Predicted", "BI type"};
    return pictureType >= 1 && pictureType <= 7 ? kCaptions[pictureType - 1] : "Unknown";
}

bool InputFormatIs(const AVFormatContext* AInput, const char* AName) {
    return AInput->iformat && AInput->iformat->name && std::strcmp(AInput->iformat->name, AName) == 0;
}

bool RegisterProtocol(TURLProtocol* protocol) {
    // Listed names are checked first, so a name already present counts as success without a second
    // registration. protocol->name must not be null.
    if (!ff::ffurl_protocol_next || !ff::ffurl_register_protocol) {
        return false;
    }
    for (const TURLProtocol* p = ff::ffurl_protocol_next(nullptr); p; p = ff::ffurl_protocol_next(p)) {
        if (p->name && std::strcmp(p->name, protocol->name) == 0) {
            return true;
        }
    }
    ff::ffurl_register_protocol(protocol);
    return true;
}

void RegisterInputFormat(AVInputFormat* AFormat) {
    if (!ff::av_iformat_next || !ff::av_register_input_format) {
        throw std::logic_error("Assertion failure");
    }
    for (const AVInputFormat* f = ff::av_iformat_next(nullptr); f; f = ff::av_iformat_next(f)) {
        if (f->name && std::strcmp(f->name, AFormat->name) == 0) {
            return;
        }
    }
    ff::av_register_input_format(AFormat);
}

void RegisterOutputFormat(AVOutputFormat* AFormat) {
    if (!ff::av_oformat_next || !ff::av_register_output_format) {
        throw std::logic_error("Assertion failure");
    }
    for (const AVOutputFormat* f = ff::av_oformat_next(nullptr); f; f = ff::av_oformat_next(f)) {
        if (f->name && std::strcmp(f->name, AFormat->name) == 0) {
            return;
        }
    }
    ff::av_register_output_format(AFormat);
}

namespace {

// Unsigned 8-bit samples after the sum: silence is 128 and the result never exceeds 254.
uint8_t ClampU8(int AValue) {
    // A sum of two biased samples carries the bias twice, and subtracting 128 once restores it.
    // Example: 100+100 gives 72, while 200+200 is 400, above 382, so it becomes 254.
    if (AValue <= 128) {
        return 0;
    }
    return static_cast<uint8_t>(AValue <= 382 ? AValue - 128 : 254);
}

// memcpy moves each sample, so the byte buffers need no alignment. The wider type holds the scaled
// sum before clamping: for int16_t, 30000 plus 10000 clamps to 32767. Bytes past the last whole
// sample are left as they are.
template <typename TSample, typename TWide>
void MixSigned(const uint8_t* source, uint8_t* dest, int length, int volume) {
    const int count = length / static_cast<int>(sizeof(TSample));
    for (int i = 0; i < count; ++i) {
        TSample src;
        TSample dst;
        std::memcpy(&src, source + i * sizeof(TSample), sizeof src);
        std::memcpy(&dst, dest + i * sizeof(TSample), sizeof dst);
        const TWide scaled = volume == 128 ? TWide{src} : TWide{src} * volume / 128;
        const TWide sum = std::clamp<TWide>(scaled + dst, std::numeric_limits<TSample>::min(),
                                            std::numeric_limits<TSample>::max());
        dst = static_cast<TSample>(sum);
        std::memcpy(dest + i * sizeof(TSample), &dst, sizeof dst);
    }
}

}  // namespace

void MixAudioU8(const uint8_t* source, uint8_t* dest, int length, int volume) {
    if (volume == 0) {
        return;
    }
    for (int i = 0; i < length; ++i) {
        const int src = source[i];
        const int dst = dest[i];
        // Below or above volume 128 the source is centred on 0, scaled and re-biased. Example:
        // source 228 at volume 64 over a silent dest (128) gives 50+128+128 = 306, which is stored
        // as 178.
        dest[i] = volume == 128 ? ClampU8(src + dst) : ClampU8((src - 128) * volume / 128 + dst + 128);
    }
}

void MixAudioS16(const uint8_t* source, uint8_t* dest, int length, int volume) {
    if (volume != 0) {
        MixSigned<int16_t, int32_t>(source, dest, length, volume);
    }
}

void MixAudioS32(const uint8_t* source, uint8_t* dest, int length, int volume) {
    if (volume != 0) {
        MixSigned<int32_t, int64_t>(source, dest, length, volume);
    }
}

void TPacketFree::operator()(AVPacket* packet) const {
    if (packet && ff::av_packet_free) {
        ff::av_packet_free(&packet);
    }
}
