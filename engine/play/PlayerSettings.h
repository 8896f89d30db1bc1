// The player's settings: what its owner sets, read and written through the player's own operations.
//
// Every setting is one line of one table, STREVIO_PLAYER_SETTINGS below; that line makes the field of the
// record (TPlayerSettings), its copy in a file's record when the file takes one (TFileSettings), the
// player's getter and setter (TCustomPlayer, FFPlay.h) and what a playback's end does to it. To add a
// setting, add its line.
//
// The owner's thread is the only writer of the record, except where a line says otherwise. Each setting is
// of one kind, by who reads it:
// - Live: a thread of the playing file (read thread, decoders, audio callback, play thread, event thread)
//   reads it while the file plays, so a change acts at once. Atomic (a text is swapped whole).
// - Open: read only by the opening code, on the owner's thread, while a file opens; a change acts from the
//   next open.
// - File: copied into the file's own TFileSettings when it opens, on the owner's thread before any thread
//   of the file starts; the file's threads read that copy and never the record, so the owner may write at
//   any time and the change applies from the next open.
// Open and File settings are plain fields, as only the owner's thread touches them, except the ones that a
// playback's end puts back (atomic, for that may run on an engine thread).
// The start time, the forced format and the forced decoders, which a playback's end puts back too, are
// kept in TPlaybackSettings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/base/FFBaseComponent.h"

// The table. One line per setting:
//   X(kind, putBack, type, field, default, Getter, Setter)
// kind: Live, Open or File (above). putBack, what a playback's end does to it: Keep (nothing), AtEnd (back
// to its default at every end) or AtEndUnlessOpen (back to its default, unless the end was the stop that
// the next open made: the owner set it for that open). field: the record's field (and the file's copy's);
// Getter and Setter: the player's properties.
#define STREVIO_PLAYER_SETTINGS(X)                                                                           \
    /* Audio callback, at every device period. */                                                            \
    X(Live, Keep, TAudioVolume, audioVolume, kMaxAudioVolume, AudioVolume, SetAudioVolume)                   \
    X(Live, Keep, bool, mute, false, Mute, SetMute)                                                          \
    X(Live, Keep, bool, audioHook, false, AudioHook, SetAudioHook)                                           \
    X(Live, Keep, bool, enableAudioSpeed, true, EnableAudioSpeed, SetEnableAudioSpeed)                       \
    /* Video decoder, at every picture; videoFilters also rebuilds the graph when it changes. */             \
    X(Live, Keep, bool, videoHook, false, VideoHook, SetVideoHook)                                           \
    X(Live, Keep, bool, frameHook, false, FrameHook, SetFrameHook)                                           \
    X(Live, Keep, int, decoderReorderPts, -1, decoder_reorder_pts, SetDecoderReorderPts)                     \
    X(Live, Keep, std::string, videoFilters, "", VideoFilters, SetVideoFilters)                              \
    /* Decoders, at every frame; audioFilters is taken when the audio graph is (re)built. */                 \
    X(Live, Keep, bool, resetFilterAfterSeeking, false, ResetFilterAfterSeeking, SetResetFilterAfterSeeking) \
    X(Live, Keep, std::string, audioFilters, "", AudioFilters, SetAudioFilters)                              \
    /* Video decoder and play thread: late pictures. */                                                      \
    X(Live, Keep, int, framedrop, -1, framedrop, SetFramedrop)                                               \
    /* Read thread, at every pass. */                                                                        \
    X(Live, Keep, bool, checkIOEOF, true, CheckIOEOF, SetCheckIOEOF)                                         \
    X(Live, Keep, bool, checkIOERR, true, CheckIOERR, SetCheckIOERR)                                         \
    X(Live, Keep, bool, checkReadPause, false, CheckReadPause, SetCheckReadPause)                            \
    X(Live, Keep, bool, negativeOneAsEOF, true, NegativeOneAsEOF, SetNegativeOneAsEOF)                       \
    /* Play thread: output, views and positions. */                                                          \
    X(Live, Keep, uint32_t, waveColor, 0xFFFFFF, WaveColor, SetWaveColor)                                    \
    X(Live, Keep, double, rdftspeed, 0.02, rdftspeed, SetRdftspeed)                                          \
    X(Live, Keep, bool, isFullScreen, false, is_full_screen, SetIsFullScreen)                                \
    X(Live, Keep, bool, useAudioPosition, false, UseAudioPosition, SetUseAudioPosition)                      \
    /* The wanted output size; besides the owner, the open's completion writes the size it took (after */    \
    /* OnFileOpen, on the thread that completes the open) and the play thread the window's new size. */      \
    X(Live, Keep, int, screenWidth, 0, ScreenWidth, SetScreenWidth)                                          \
    X(Live, Keep, int, screenHeight, 0, ScreenHeight, SetScreenHeight)                                       \
    /* Event thread, at every delivery; also the opening threads. */                                         \
    X(Live, Keep, bool, triggerEventInMainThread, true, TriggerEventInMainThread,                            \
      SetTriggerEventInMainThread)                                                                           \
    /* Play thread, at every position. */                                                                    \
    X(Live, AtEndUnlessOpen, int64_t, playTime, AV_NOPTS_VALUE, PlayTime, SetPlayTime)                       \
    X(Live, AtEndUnlessOpen, TRepeatType, repeatType, rtRewind, RepeatType, SetRepeatType)                   \
    /* Video decoder, at every picture. */                                                                   \
    X(Live, AtEndUnlessOpen, bool, verticalFlip, false, VerticalFlip, SetVerticalFlip)                       \
    /* Open itself, to start SDL (hijackCursor: kept, read by none). */                                      \
    X(Open, Keep, TAudioDriver, audioDriver, adDefault, AudioDriver, SetAudioDriver)                         \
    X(Open, Keep, TVideoDriver, videoDriver, vdDefault, VideoDriver, SetVideoDriver)                         \
    X(Open, Keep, bool, hijackWndProc, true, HijackWndProc, SetHijackWndProc)                                \
    X(Open, Keep, bool, hijackCursor, true, HijackCursor, SetHijackCursor)                                   \
    X(Open, Keep, bool, openInCallerThread, true, OpenInCallerThread, SetOpenInCallerThread)                 \
    /* stream_open, into the file record's own fields. */                                                    \
    X(Open, Keep, int, infiniteBuffer, -1, infinite_buffer, SetInfiniteBuffer)                               \
    X(Open, AtEnd, int, seekByBytes, -1, seek_by_bytes, SetSeekByBytes)                                      \
    /* The file's threads, in their copy (disableVideo: Open also sets it when disableDisplay). */           \
    X(File, Keep, bool, disableAudio, false, DisableAudio, SetDisableAudio)                                  \
    X(File, Keep, bool, disableVideo, false, DisableVideo, SetDisableVideo)                                  \
    X(File, Keep, bool, disableSubtitle, false, DisableSubtitle, SetDisableSubtitle)                         \
    X(File, Keep, bool, disableDisplay, false, DisableDisplay, SetDisableDisplay)                            \
    X(File, Keep, bool, disableAudioFilter, false, DisableAudioFilter, SetDisableAudioFilter)                \
    X(File, Keep, bool, disableVideoFilter, false, DisableVideoFilter, SetDisableVideoFilter)                \
    X(File, Keep, bool, deinterlace, false, Deinterlace, SetDeinterlace)                                     \
    X(File, Keep, bool, fast, false, fast, SetFast)                                                          \
    X(File, Keep, bool, genpts, false, genpts, SetGenpts)                                                    \
    X(File, Keep, int, workaroundBugs, 1, workaround_bugs, SetWorkaroundBugs)                                \
    X(File, Keep, int, lowres, 0, lowres, SetLowres)                                                         \
    X(File, Keep, int, errorConcealment, 3, error_concealment, SetErrorConcealment)                          \
    X(File, AtEnd, int, wantedAudioStream, -1, wanted_audio_stream, SetWantedAudioStream)                    \
    X(File, AtEnd, int, wantedVideoStream, -1, wanted_video_stream, SetWantedVideoStream)                    \
    X(File, AtEnd, int, wantedSubtitleStream, -1, wanted_subtitle_stream, SetWantedSubtitleStream)

// Who reads a setting, and so when a change acts (above).
enum class TSettingKind { Live, Open, File };
// What a playback's end does to a setting (above).
enum class TPutBack { Keep, AtEnd, AtEndUnlessOpen };

// A text that one thread writes while others read it: each read gets one whole value.
class TSharedText {
public:
    TSharedText() : TSharedText(std::string()) {}
    explicit TSharedText(std::string value) : text_(std::make_shared<const std::string>(std::move(value))) {}
    std::string Load() const { return *text_.load(); }
    void Store(std::string value) { text_.store(std::make_shared<const std::string>(std::move(value))); }

private:
    std::atomic<std::shared_ptr<const std::string>> text_;
};

// A value that threads besides the owner's read or write.
template <typename T>
using TSharedSetting = std::conditional_t<std::is_same_v<T, std::string>, TSharedText, std::atomic<T>>;

// The record's field of a setting: shared when a thread besides the owner's reads it (live) or writes it
// (put back by a playback's end), plain otherwise.
template <TSettingKind Kind, TPutBack PutBack, typename T>
using TSettingField =
    std::conditional_t<Kind == TSettingKind::Live || PutBack != TPutBack::Keep, TSharedSetting<T>, T>;

template <typename T>
T ReadSetting(const T& field) {
    return field;
}
template <typename T>
T ReadSetting(const std::atomic<T>& field) {
    return field.load();
}
inline std::string ReadSetting(const TSharedText& field) {
    return field.Load();
}
template <typename TField, typename T>
void WriteSetting(TField& field, T value) {
    field = std::move(value);
}
inline void WriteSetting(TSharedText& field, std::string value) {
    field.Store(std::move(value));
}

// A playback has ended for the owner (forOpen: by the stop that the next open made): the setting goes back
// to its default when its line says so.
template <TPutBack PutBack, typename TField, typename T>
void PutBackSetting(TField& field, T byDefault, bool forOpen) {
    if constexpr (PutBack == TPutBack::AtEnd) {
        WriteSetting(field, std::move(byDefault));
    } else if constexpr (PutBack == TPutBack::AtEndUnlessOpen) {
        if (!forOpen) {
            WriteSetting(field, std::move(byDefault));
        }
    }
}

// What a line of the table makes, each given to the table as its X:
// - the record's field;
#define STREVIO_SETTING_FIELD(kind, putBack, type, field, byDefault, Getter, Setter) \
    TSettingField<TSettingKind::kind, TPutBack::putBack, type> field{byDefault};
// - the field of a file's copy, for a File setting only;
#define STREVIO_FILE_SETTING_FIELD(kind, putBack, type, field, byDefault, Getter, Setter) \
    STREVIO_FOR_FILE_##kind(type field = byDefault;)
// - the copy of a File setting into a file's copy `file`, inside the record;
#define STREVIO_COPY_FOR_FILE(kind, putBack, type, field, byDefault, Getter, Setter) \
    STREVIO_FOR_FILE_##kind(file.field = ReadSetting(field);)
// - what a playback's end does to it, inside the record, where `forOpen` says whose stop ended it;
#define STREVIO_PUT_BACK_SETTING(kind, putBack, type, field, byDefault, Getter, Setter) \
    PutBackSetting<TPutBack::putBack>(field, static_cast<type>(byDefault), forOpen);
// - the getter and the setter, inside a class that holds the record as `settings_`.
#define STREVIO_SETTING_ACCESSORS(kind, putBack, type, field, byDefault, Getter, Setter) \
    type Getter() const {                                                                \
        return ReadSetting(settings_.field);                                             \
    }                                                                                    \
    void Setter(type value) {                                                            \
        WriteSetting(settings_.field, std::move(value));                                 \
    }
// Its text for a File setting, nothing for the others.
#define STREVIO_FOR_FILE_Live(...)
#define STREVIO_FOR_FILE_Open(...)
#define STREVIO_FOR_FILE_File(...) __VA_ARGS__

// The File settings of one file, copied from the player's record when the file opens; the file's threads
// read them here and never write them.
struct TFileSettings {
    STREVIO_PLAYER_SETTINGS(STREVIO_FILE_SETTING_FIELD)
};

struct TPlayerSettings {
    STREVIO_PLAYER_SETTINGS(STREVIO_SETTING_FIELD)

    // The File settings, for the file being opened.
    TFileSettings ForFile() const;
    // A playback has ended for the owner: each setting goes back to its default as its line says;
    // forOpen: the end was the stop that the next open made.
    void EndPlayback(bool forOpen);
};
