/*
 * Defines the storage for every entry-point pointer listed in FFAPI.h, plus the Fixup and Unfix
 * functions that fill and null them for each library. A FFmpeg library's Fixup first binds its
 * version function and compares the major number with the headers' before binding its list through
 * FixupStub, which throws ELoadError for a missing required name; OPT names may stay null. Each
 * Unfix nulls the same list. The pointers are plain globals with no synchronization of their own.
 */
#include "engine/load/FFAPI.h"

// A REQ pointer takes its type from the headers' declaration, so a changed signature there changes
// the pointer with it; every pointer starts null.
#define STREVIO_DEFINE_REQ(name) decltype(&::name) name = nullptr;
#define STREVIO_DEFINE_OPT(name, type) type name = nullptr;

namespace ff {
// Each list expands to one definition per entry, from the same lists the header declares with.
STREVIO_AVCODEC_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
STREVIO_AVDEVICE_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
STREVIO_AVFILTER_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
STREVIO_AVFORMAT_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
STREVIO_AVUTIL_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
STREVIO_SWRESAMPLE_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
STREVIO_SWSCALE_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
}  // namespace ff

namespace crt {
STREVIO_CRT_API(STREVIO_DEFINE_REQ, STREVIO_DEFINE_OPT)
}  // namespace crt

namespace {

void CheckMajorVersion(const TPathFileName& AFileName, void* AHandle, const char* versionFunction,
                       int headerMajor) {
    unsigned (*version)() = nullptr;
    // The version function is required; a library without it throws ELoadError from FixupStub.
    FixupStub(AFileName, AHandle, versionFunction, false, version);
    // FFmpeg packs a version as major << 16 | minor << 8 | micro, so 59.37.100 gives 59 here.
    const int loadedMajor = static_cast<int>(version() >> 16);
    if (loadedMajor != headerMajor) {
        throw ELoadError(Format("Library %s has major version %d, but the engine was built for version %d.",
                                AFileName.c_str(), loadedMajor, headerMajor));
    }
}

}  // namespace

// #name turns the list's token into the symbol name looked up in the library.
#define STREVIO_BIND_FF_REQ(name) FixupStub(AFileName, AHandle, #name, false, ff::name);
#define STREVIO_BIND_FF_OPT(name, type) FixupStub(AFileName, AHandle, #name, true, ff::name);
#define STREVIO_CLEAR_FF_REQ(name) ff::name = nullptr;
#define STREVIO_CLEAR_FF_OPT(name, type) ff::name = nullptr;

// Fixup binds in list order; a missing required name throws from FixupStub midway and leaves the
// names before it bound until the matching Unfix runs.
#define STREVIO_FF_FIXUP_PAIR(Suffix, LIST, versionFunction, headerMajor)    \
    void Fixup##Suffix(const TPathFileName& AFileName, void* AHandle) {      \
        CheckMajorVersion(AFileName, AHandle, versionFunction, headerMajor); \
        LIST(STREVIO_BIND_FF_REQ, STREVIO_BIND_FF_OPT)                       \
    }                                                                        \
    void Unfix##Suffix() {                                                   \
        LIST(STREVIO_CLEAR_FF_REQ, STREVIO_CLEAR_FF_OPT)                     \
    }

// One pair per library: its suffix, its list, the name of its version function and the headers'
// major number.
STREVIO_FF_FIXUP_PAIR(AVCodec, STREVIO_AVCODEC_API, "avcodec_version", LIBAVCODEC_VERSION_MAJOR)
STREVIO_FF_FIXUP_PAIR(AVDevice, STREVIO_AVDEVICE_API, "avdevice_version", LIBAVDEVICE_VERSION_MAJOR)
STREVIO_FF_FIXUP_PAIR(AVFilter, STREVIO_AVFILTER_API, "avfilter_version", LIBAVFILTER_VERSION_MAJOR)
STREVIO_FF_FIXUP_PAIR(AVFormat, STREVIO_AVFORMAT_API, "avformat_version", LIBAVFORMAT_VERSION_MAJOR)
STREVIO_FF_FIXUP_PAIR(AVUtil, STREVIO_AVUTIL_API, "avutil_version", LIBAVUTIL_VERSION_MAJOR)
STREVIO_FF_FIXUP_PAIR(SwResample, STREVIO_SWRESAMPLE_API, "swresample_version", LIBSWRESAMPLE_VERSION_MAJOR)
STREVIO_FF_FIXUP_PAIR(SwScale, STREVIO_SWSCALE_API, "swscale_version", LIBSWSCALE_VERSION_MAJOR)

#define STREVIO_BIND_CRT_REQ(name) FixupStub(AFileName, AHandle, #name, false, crt::name);
#define STREVIO_BIND_CRT_OPT(name, type) FixupStub(AFileName, AHandle, #name, true, crt::name);
#define STREVIO_CLEAR_CRT_REQ(name) crt::name = nullptr;
#define STREVIO_CLEAR_CRT_OPT(name, type) crt::name = nullptr;

void FixupCRT(const TPathFileName& AFileName, void* AHandle) {
    // No version check here, as the C run-time list has no version function.
    STREVIO_CRT_API(STREVIO_BIND_CRT_REQ, STREVIO_BIND_CRT_OPT)
}

void UnfixCRT() {
    STREVIO_CRT_API(STREVIO_CLEAR_CRT_REQ, STREVIO_CLEAR_CRT_OPT)
}
