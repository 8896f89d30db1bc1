/*
 * Opens media files through the FFmpeg libraries and reports their streams, programs and metadata.
 * LoadFile allocates and owns a format context, probes it and then refreshes the cached counts.
 * SetFileHandle instead adopts a context it does not own and will not close. RefreshStreamsInfo
 * recomputes file size, stream and program counts and each type's first stream index; it sets them
 * all to -1 when no file is open, and every open or close calls it. The query methods check the
 * handle and the index against those cached counts, log a failure through DoErrLog (which also
 * records the last error message) and return an empty value. InterruptCallback uses FLastRead to
 * abort blocking reads after ReadTimeout milliseconds.
 */
#include "engine/tools/FFDecoder.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFUtils.h"
#include "engine/load/Unicodeprotocol.h"

namespace {

// Levels are passed to DoErrLog as the library's log levels and mapped through IntToLogLevel.
constexpr int kLevelError = AV_LOG_ERROR;
constexpr int kLevelWarning = AV_LOG_WARNING;
const char* const kNotLoaded = "file not loaded.";
const char* const kReadOnly = "file cannot be seeked, handle is readonly.";

// Copies a UTF-8 text into a fixed array, cut at a character boundary so that a terminator fits.
template <size_t N>
void CopyText(char (&dest)[N], const std::string& source) {
    // Keeps at most N-1 bytes, leaving room for the terminator.
    size_t length = source.size() < N - 1 ? source.size() : N - 1;
    // Backs off while the cut would land on a continuation byte (10xxxxxx). With N 4 and "ab"
    // followed by a two-byte character, length 3 falls inside that character and drops to 2, so
    // "ab" is copied.
    while (length > 0 && length < source.size() &&
           (static_cast<unsigned char>(source[length]) & 0xC0) == 0x80) {
        --length;
    }
    // The whole array is cleared first, so the text is terminated and no stale bytes remain past
    // it.
    std::fill(std::begin(dest), std::end(dest), '\0');
    source.copy(dest, length);
}

// A metadata number: 0 when missing or not a number.
int32_t MetaNumber(const AVDictionary* dict, const char* key) {
    const std::string text = GetMetaValue(dict, key, "");
    char* end = nullptr;
    // Base 10 only. "2004" gives 2004, but "3/12" or "2004-05-01" leave end short of the
    // terminator and give 0.
    const long value = std::strtol(text.c_str(), &end, 10);
    return (text.empty() || *end != '\0') ? 0 : static_cast<int32_t>(value);
}

// The decoder-side codec name of a stream, through a context made from its parameters.
std::string StreamCodecName(const AVStream* st) {
    // A context with no codec is enough to carry the stream's parameters to GetCodecName.
    AVCodecContext* ctx = ff::avcodec_alloc_context3(nullptr);
    if (!ctx) {
        return {};
    }
    std::string name;
    if (ff::avcodec_parameters_to_context(ctx, st->codecpar) >= 0) {
        name = GetCodecName(ctx, false);
    }
    // The context is freed on both paths, and the name is empty when copying the parameters
    // failed.
    ff::avcodec_free_context(&ctx);
    return name;
}

// A time base with denominator 0 is repaired in the library's own stream.
void RepairTimeBase(AVStream* st) {
    // Changes the stream itself, so av_rescale_q below (and any later user) never divides by 0.
    // 1/0 becomes 1/1, and 0/0 becomes 0/1.
    if (st->time_base.den == 0) {
        st->time_base.den = st->time_base.num != 0 ? st->time_base.num : 1;
    }
}

void FillStreamInfo(TStreamInfo& info, const AVStream* st) {
    CopyText(info.Language, GetMetaValue(st->metadata, "language", ""));
    CopyText(info.CodecName, StreamCodecName(st));
}

void FillTimedStreamInfo(TTimedStreamInfo& info, AVStream* st) {
    FillStreamInfo(info, st);
    // The 64-bit bit rate is narrowed to the info's 32-bit field.
    info.BitRate = static_cast<int32_t>(st->codecpar->bit_rate);
    info.StartTime = st->start_time;
    info.Duration = st->duration;
    RepairTimeBase(st);
    // The scaled values are filled in only when the library knows them; otherwise they keep the
    // info's defaults.
    if (st->start_time != AV_NOPTS_VALUE) {
        info.StartTimeScaled = ff::av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q);
    }
    if (st->duration != AV_NOPTS_VALUE) {
        info.DurationScaled = ff::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q);
    }
}

}  // namespace

TCustomDecoder::TCustomDecoder() : FOptions(std::make_unique<TFFOptions>()) {
    // There is no handle yet, so every count and index starts at -1.
    RefreshStreamsInfo();
}

TCustomDecoder::~TCustomDecoder() {
    // Virtual calls do not reach a derived class here; a derived class closes its own file first.
    TCustomDecoder::CloseFile();
}

bool TCustomDecoder::AVLibLoaded() {
    return FFLoader().Loaded(CDecoderLibraries);
}

bool TCustomDecoder::LoadAVLib(const TPathFileName& APath) {
    FFLoader().SetLibraryPath(APath);
    const bool loaded = FFLoader().Load(CDecoderLibraries);
    if (loaded) {
        // Options are set up only once the libraries are bound.
        FOptions->init_opts();
    } else {
        FLastErrMsg = FFLoader().LastErrMsg();
    }
    return loaded;
}

void TCustomDecoder::UnloadAVLib() {
    FFLoader().Unload(CDecoderLibraries);
}

void TCustomDecoder::CheckLibAV() {
    FFLoader().CheckLibAV(CDecoderLibraries);
}

void TCustomDecoder::DoErrLog(int ALevel, const std::string& AMsg) {
    FLastErrMsg = AMsg;
    FFLogger().Log(this, IntToLogLevel(ALevel), AMsg);
}

int TCustomDecoder::InterruptCallback(void* opaque) {
    auto* self = static_cast<TCustomDecoder*>(opaque);
    // A timeout of 0 or less disables the check.
    if (self->ReadTimeout() <= 0) {
        return 0;
    }
    // av_gettime_relative counts microseconds and ReadTimeout milliseconds: a timeout of 5000
    // aborts once 5,000,000 µs have passed since FLastRead. Returning 1 makes the blocking library
    // call fail.
    if (ff::av_gettime_relative() - self->FLastRead > static_cast<int64_t>(self->ReadTimeout()) * 1000) {
        FFLogger().Log(self, llInfo, "connecting/reading timeout");
        return 1;
    }
    return 0;
}

void TCustomDecoder::CallBeforeFindStreamInfo() {
    if (OnBeforeFindStreamInfo) {
        OnBeforeFindStreamInfo(this, FFileHandle);
    }
}

bool TCustomDecoder::LoadFile(const TPathFileName& AFileName, const std::string& AFormatName) {
    CheckLibAV();
    // Any earlier file is closed first, so a failed load leaves no file open.
    CloseFile();
    if (!FOptions->sws_opts()) {
        FOptions->init_opts();
    }
    const AVInputFormat* format = nullptr;
    if (!AFormatName.empty()) {
        format = ff::av_find_input_format(AFormatName.c_str());
        if (!format) {
            // An unknown forced format fails before any context exists; the options are reset so
            // the next load starts clean.
            DoErrLog(kLevelError, Format("Unknown input format: %s", AFormatName.c_str()));
            FOptions->init_opts();
            CloseFile();
            return false;
        }
    }
    FFileHandle = ff::avformat_alloc_context();
    if (!FFileHandle) {
        DoErrLog(kLevelError, "avformat_alloc_context() failed.");
        return false;
    }
    // The callback is installed before opening, so the open itself can time out too.
    FFileHandle->interrupt_callback.callback = InterruptCallback;
    FFileHandle->interrupt_callback.opaque = this;
    FOwnHandle = true;
    // The clock is restarted here and again before probing, so each phase gets the whole timeout.
    FLastRead = ff::av_gettime_relative();
    const std::string name = ffmpeg_filename(AFileName);
    int err = ff::avformat_open_input(&FFileHandle, name.c_str(), format, &FOptions->format_opts());
    if (err < 0) {
        // A failed avformat_open_input frees the context, so it must not be closed again.
        FFileHandle = nullptr;  // freed by the failed open
        FLastErrMsg = print_error(AFileName, err);
        FOptions->init_opts();
        CloseFile();
        return false;
    }
    const AVDictionaryEntry* left = nullptr;
    // Entries left in format_opts are ones the open did not consume; each is logged and otherwise
    // ignored.
    while ((left = ff::av_dict_get(FOptions->format_opts(), "", left, AV_DICT_IGNORE_SUFFIX))) {
        DoErrLog(kLevelError, Format("Option %s not found, ignored.", left->key));
    }
    // Asks the demuxer to generate missing presentation timestamps.
    FFileHandle->flags |= AVFMT_FLAG_GENPTS;
    if (OnBeforeFindStreamInfo) {
        if (TriggerEventInMainThread) {
            // When TriggerEventInMainThread is set the handler runs through MySynchronize;
            // otherwise it runs on the loading thread.
            MySynchronize([this] { CallBeforeFindStreamInfo(); });
        } else {
            CallBeforeFindStreamInfo();
        }
    }
    // The per-stream option array was built for this count, so it is saved before probing and used
    // to free that many dictionaries afterwards.
    const unsigned streams = FFileHandle->nb_streams;
    AVDictionary** opts = setup_find_stream_info_opts(FFileHandle, FOptions->codec_opts());
    FLastRead = ff::av_gettime_relative();
    err = ff::avformat_find_stream_info(FFileHandle, opts);
    if (opts) {
        for (unsigned i = 0; i < streams; ++i) {
            ff::av_dict_free(&opts[i]);
        }
        ff::av_freep(&opts);
    }
    if (err < 0) {
        FLastErrMsg = Format("%s: could not find codec parameters", AFileName.c_str());
        FOptions->init_opts();
        CloseFile();
        return false;
    }
    if (FFileHandle->pb) {
        // Probing may have read to the end or hit an error; both are cleared so that later reads
        // start from a clean I/O state.
        FFileHandle->pb->eof_reached = 0;
        FFileHandle->pb->error = 0;
    }
    RefreshStreamsInfo();
    FileLoaded();
    // Options are reset after every load, successful or not, so one file's options never carry
    // over to the next.
    FOptions->init_opts();
    // Stored only on success; CloseFile clears it.
    FForceFormat = AFormatName;
    return true;
}

void TCustomDecoder::SetFileHandle(AVFormatContext* AFormatContext) {
    // Passing the current handle again does nothing, which also avoids closing it below.
    if (AFormatContext == FFileHandle) {
        return;
    }
    CheckLibAV();
    CloseFile();
    // A borrowed context is never closed by CloseFile, and CheckHandle rejects it for writing.
    FOwnHandle = false;
    FFileHandle = AFormatContext;
    RefreshStreamsInfo();
}

void TCustomDecoder::CloseFile() {
    FForceFormat.clear();
    if (FFileHandle) {
        // The close function is checked as well as ownership, so an owned context is not closed
        // once the library functions are unbound.
        if (FOwnHandle && ff::avformat_close_input) {
            ff::avformat_close_input(&FFileHandle);
        }
        FFileHandle = nullptr;
    }
    FOwnHandle = false;
    // Leaves every cached count at -1, the closed state.
    RefreshStreamsInfo();
}

void TCustomDecoder::RefreshStreamsInfo() {
    FFileSize = -1;
    FStreamCount = FProgramCount = -1;
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
    FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
    if (!FFileHandle) {
        return;
    }
    // Formats without their own I/O have no byte size; 0 marks the size as unknown.
    if (FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NOFILE)) {
        FFileSize = 0;
    } else {
        // A negative size from avio_size (unknown, such as a stream) is treated as 0.
        FFileSize = FFileHandle->pb ? ff::avio_size(FFileHandle->pb) : 0;
        if (FFileSize < 0) {
            FFileSize = 0;
        }
    }
    // Falls back to the file system's size of the URL when the library gave none.
    if (FFileSize == 0 && FFileHandle->url) {
        const int64_t size = ::GetFileSize(native_filename(FFileHandle->url));
        if (size >= 0) {
            FFileSize = size;
        }
    }
    FStreamCount = static_cast<int32_t>(FFileHandle->nb_streams);
    FProgramCount = static_cast<int32_t>(FFileHandle->nb_programs);
    // Counts start at 0 once a file is open, while the first indices stay -1 until a stream of
    // that type is found.
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
    for (int i = 0; i < FStreamCount; ++i) {
        switch (FFileHandle->streams[i]->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                ++FVideoStreamCount;
                FFirstVideoStreamIndex = FFirstVideoStreamIndex < 0 ? i : FFirstVideoStreamIndex;
                break;
            case AVMEDIA_TYPE_AUDIO:
                ++FAudioStreamCount;
                FFirstAudioStreamIndex = FFirstAudioStreamIndex < 0 ? i : FFirstAudioStreamIndex;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                ++FSubtitleStreamCount;
                FFirstSubtitleStreamIndex = FFirstSubtitleStreamIndex < 0 ? i : FFirstSubtitleStreamIndex;
                break;
            default:
                break;
        }
    }
}

bool TCustomDecoder::CheckHandle() {
    // Returns false with a warning when there is no file at all, but throws for a borrowed
    // context, after logging.
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return false;
    }
    if (!FOwnHandle) {
        DoErrLog(kLevelWarning, kReadOnly);
        throw std::runtime_error(kReadOnly);
    }
    return true;
}

namespace {

bool StreamIs(AVFormatContext* ic, int index, AVMediaType AType) {
    // The index is not range-checked here; both callers check it against FStreamCount first.
    return ic->streams[index]->codecpar->codec_type == AType;
}

}  // namespace

bool TCustomDecoder::IsStreamOfType(int AStreamIndex, AVMediaType AType) {
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return false;
    }
    // Checked against the cached count, which RefreshStreamsInfo updates on every open and close.
    if (AStreamIndex < 0 || AStreamIndex >= FStreamCount) {
        DoErrLog(kLevelError, Format("stream index #%d is invalid.", AStreamIndex));
        return false;
    }
    return StreamIs(FFileHandle, AStreamIndex, AType);
}

bool TCustomDecoder::IsAudioStream(int AStreamIndex) { return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_AUDIO); }

bool TCustomDecoder::IsVideoStream(int AStreamIndex) { return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_VIDEO); }

bool TCustomDecoder::IsSubtitleStream(int AStreamIndex) {
    return IsStreamOfType(AStreamIndex, AVMEDIA_TYPE_SUBTITLE);
}

TPathFileName TCustomDecoder::GetFileName() {
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return {};
    }
    // An open file without a URL yields an empty name instead of an error.
    return FFileHandle->url ? native_filename(FFileHandle->url) : TPathFileName();
}

std::string TCustomDecoder::GetFormatName() {
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return {};
    }
    return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::GetFormatLongName() {
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return {};
    }
    return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name : "";
}

int TCustomDecoder::CheckStreamIndex(int index, AVMediaType AType) {
    // Any type other than audio or video is named and looked up as subtitle.
    const char* typeName = AType == AVMEDIA_TYPE_AUDIO   ? "audio"
                           : AType == AVMEDIA_TYPE_VIDEO ? "video"
                                                         : "subtitle";
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return -1;
    }
    // A negative index asks for the first stream of the type; -1 comes back, with an error logged,
    // when the file has none.
    if (index < 0) {
        const int first = AType == AVMEDIA_TYPE_AUDIO   ? FFirstAudioStreamIndex
                          : AType == AVMEDIA_TYPE_VIDEO ? FFirstVideoStreamIndex
                                                        : FFirstSubtitleStreamIndex;
        if (first < 0) {
            DoErrLog(kLevelError, Format("no %s stream.", typeName));
        }
        return first;
    }
    if (index >= FStreamCount) {
        DoErrLog(kLevelError, Format("stream index #%d is invalid.", index));
        return -1;
    }
    if (!StreamIs(FFileHandle, index, AType)) {
        DoErrLog(kLevelError, Format("stream #%d is not %s stream.", index, typeName));
        return -1;
    }
    return index;
}

TFileStreamInfo TCustomDecoder::GetFileStreamInfo() {
    TFileStreamInfo info;
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
        return info;
    }
    const AVDictionary* meta = FFileHandle->metadata;
    info.StartTime = FFileHandle->start_time;
    // An unknown duration is reported as -1, while StartTime is passed through as the library
    // gives it.
    info.Duration = FFileHandle->duration == AV_NOPTS_VALUE ? -1 : FFileHandle->duration;
    info.BitRate = static_cast<int32_t>(FFileHandle->bit_rate);
    info.Year = MetaNumber(meta, "year");
    info.Track = MetaNumber(meta, "track");
    CopyText(info.Title, GetMetaValue(meta, "title", ""));
    CopyText(info.Author, GetMetaValue(meta, "author", ""));
    CopyText(info.Copyright, GetMetaValue(meta, "copyright", ""));
    CopyText(info.Comment, GetMetaValue(meta, "comment", ""));
    CopyText(info.Album, GetMetaValue(meta, "album", ""));
    CopyText(info.Genre, GetMetaValue(meta, "genre", ""));
    return info;
}

AVProgram TCustomDecoder::GetProgrames(int Index) {
    AVProgram program{};
    // id and flags of -1 mark a program that was not found; the discard level is left at its none
    // value.
    program.id = -1;
    program.flags = -1;
    program.discard = AVDISCARD_NONE;
    if (!FFileHandle) {
        DoErrLog(kLevelWarning, kNotLoaded);
    } else if (FProgramCount <= 0) {
        DoErrLog(kLevelError, "no program found.");
    } else if (Index < 0 || Index >= FProgramCount) {
        DoErrLog(kLevelError, Format("program index #%d is invalid.", Index));
    } else {
        // A copy of the structure: its pointers (such as stream indexes and metadata) still point
        // into the open context.
        program = *FFileHandle->programs[Index];
    }
    return program;
}

TAudioStreamInfo TCustomDecoder::GetAudioStreamInfos(int Index) {
    TAudioStreamInfo info;
    const int index = CheckStreamIndex(Index, AVMEDIA_TYPE_AUDIO);
    if (index < 0) {
        return info;
    }
    AVStream* st = FFileHandle->streams[index];
    FillTimedStreamInfo(info, st);
    info.Channels = st->codecpar->ch_layout.nb_channels;
    info.SampleRate = st->codecpar->sample_rate;
    info.SampleFormat = st->codecpar->format;
    return info;
}

TVideoStreamInfo TCustomDecoder::GetVideoStreamInfos(int Index) {
    TVideoStreamInfo info;
    const int index = CheckStreamIndex(Index, AVMEDIA_TYPE_VIDEO);
    if (index < 0) {
        return info;
    }
    AVStream* st = FFileHandle->streams[index];
    const AVCodecParameters* par = st->codecpar;
    FillTimedStreamInfo(info, st);
    info.Height = par->height;
    info.Width = par->width;
    // The stream's own sample aspect ratio wins; the codec's is used when the stream's numerator
    // is 0.
    info.SAR = st->sample_aspect_ratio.num != 0 ? st->sample_aspect_ratio : par->sample_aspect_ratio;
    if (info.SAR.den != 0) {
        info.SampleAspectRatio = static_cast<float>(info.SAR.num) / static_cast<float>(info.SAR.den);
    }
    if (info.SAR.num != 0 && par->height > 0) {
        // The display ratio is width×SAR.num over height×SAR.den, reduced with terms up to
        // 1048576. For 720×576 with SAR 16/15, that is 11520/8640, which reduces to 4/3.
        ff::av_reduce(&info.DAR.num, &info.DAR.den, static_cast<int64_t>(par->width) * info.SAR.num,
                      static_cast<int64_t>(par->height) * info.SAR.den, 1024 * 1024);
        info.DisplayAspectRatio = static_cast<float>(info.DAR.num) / static_cast<float>(info.DAR.den);
    }
    info.PixFmt = par->format;
    info.FrameRate =
        (st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0) ? st->avg_frame_rate : st->r_frame_rate;
    return info;
}

TSubtitleStreamInfo TCustomDecoder::GetSubtitleStreamInfos(int Index) {
    TSubtitleStreamInfo info;
    const int index = CheckStreamIndex(Index, AVMEDIA_TYPE_SUBTITLE);
    if (index < 0) {
        return info;
    }
    const AVStream* st = FFileHandle->streams[index];
    FillStreamInfo(info, st);
    if (const AVCodecDescriptor* desc = ff::avcodec_descriptor_get(st->codecpar->codec_id)) {
        // Bitmap subtitles give 0 and text subtitles give 1; a codec with neither property, or no
        // descriptor, leaves SubFormat at its default.
        if (desc->props & AV_CODEC_PROP_BITMAP_SUB) {
            info.SubFormat = 0;
        } else if (desc->props & AV_CODEC_PROP_TEXT_SUB) {
            info.SubFormat = 1;
        }
    }
    return info;
}

bool TCustomDecoder::opt_default(const std::string& AName, const std::string& AValue) {
    // Options need the bound libraries, so setting one before loading fails with a logged error.
    if (!AVLibLoaded()) {
        DoErrLog(kLevelError, "FFmpeg libraries not loaded.");
        return false;
    }
    return FOptions->opt_default(AName, AValue) >= 0;
}

bool TCustomDecoder::DefaultOptions(const std::string& AOptions) {
    // Each name and value pair parsed from the text goes through opt_default, so the same library
    // check applies to every one.
    return ParseDefaultOptions(this, AOptions, [this](const std::string& AName, const std::string& AValue) {
        return opt_default(AName, AValue);
    });
}
