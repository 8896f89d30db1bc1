// Free helper functions shared by the engine's components: array access, time and duration texts,
// Unix time conversions, metadata and codec names, captions, an input's format, protocol and format
// registration, and sample mixing with a volume.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/Myutils.h"
#include "engine/load/FFAPI.h"

// A URL protocol record in the shape FFmpeg's registration took it; each protocol has its own context.
struct TURLContext;
struct TURLProtocol {
    const char* name = nullptr;
    int (*url_open)(TURLContext* h, const char* url, int flags) = nullptr;
    int (*url_read)(TURLContext* h, unsigned char* buf, int size) = nullptr;
    int (*url_write)(TURLContext* h, const unsigned char* buf, int size) = nullptr;
    int64_t (*url_seek)(TURLContext* h, int64_t pos, int whence) = nullptr;
    int (*url_close)(TURLContext* h) = nullptr;
};

// Frees a packet through the loaded library; nothing without a packet or once the library is unloaded.
struct TPacketFree {
    void operator()(AVPacket* packet) const;
};
// A packet owned, as av_packet_alloc hands it out.
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;

// Indexed access into the C arrays FFmpeg hands out: the element, or its address. No range check.
template <typename T>
T PPtrIdx(T* array, int index) {
    return array[index];
}
template <typename T>
T* PtrIdx(T* array, int index) {
    return array + index;
}

// MKTAG (a | b << 8 | c << 16 | d << 24) is FFmpeg's own macro from libavutil/macros.h.
// True for 32..126.
bool isprint(uint8_t byte);

// "UTC" for a zone without offset, else "UTC-01:00" for a zone one hour ahead of UTC (the sign is that
// of the standard bias, UTC minus local time).
std::string GetTimeZoneAbbreviation();
int64_t DateTimeToUnix(TDateTime ADateTime);
int64_t DateTimeToUnixEx(TDateTime ADateTime);
TDateTime UnixToDateTime(int64_t AUnixTime);

// "hh:mm:ss.zzz" of a duration in microseconds (5 ms added before cutting), "N/A" for no time.
std::string DurationToStr(int64_t ADuration);
std::string DurationToStr(int64_t ADuration, AVRational timeBase);
// Microseconds per frame; 40000 (25 fps) for an unknown rate.
int64_t GetFrameInterval(AVRational frameRate);
std::string GetMetaValue(const AVDictionary* dict, const std::string& key, const std::string& fallback);
std::string GetCodecName(const AVCodecContext* context, bool encoder);
std::string AVMediaTypeCaption(int mediaType);
std::string AVPictureTypeCaption(int pictureType);
// Whether the input was opened with the input format of that name.
bool InputFormatIs(const AVFormatContext* AInput, const char* AName);

// Adds the protocol to FFmpeg's list unless one of that name is there. False when FFmpeg offers no
// protocol registration (FFmpeg 5.1 does not).
bool RegisterProtocol(TURLProtocol* protocol);
// The same for formats; raise std::logic_error "Assertion failure" when FFmpeg offers no registration.
void RegisterInputFormat(AVInputFormat* AFormat);
void RegisterOutputFormat(AVOutputFormat* AFormat);

// Mixes length bytes of source into dest at volume (0..128); 0 leaves dest unchanged.
void MixAudioU8(const uint8_t* source, uint8_t* dest, int length, int volume);
void MixAudioS16(const uint8_t* source, uint8_t* dest, int length, int volume);
void MixAudioS32(const uint8_t* source, uint8_t* dest, int length, int volume);
