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

// The table. One line per setting, each column written after its name:
//   kind      Live, Open or File (above).
//   putBack   what a playback's end does to it: Keep (nothing), AtEnd (back to its default at every end) or
//             AtEndUnlessOpen (back to its default, unless the end was the stop that the next open made:
//             the owner set it for that open).
//   type      the value's type.
//   field     the record's field (and the file's copy's).
//   default   the value until the owner sets one.
//   property  the player's getter, Property(), and setter, SetProperty().
// STREVIO_COLUMN takes a column's name off; a misspelt name does not compile.
// clang-format off: the table is aligned by hand, and `default -1` is no subtraction.
#define STREVIO_PLAYER_SETTINGS(X)                                                                                   \
    /* Audio callback, at every device period. */                                                                    \
    X(kind Live, putBack Keep, type TAudioVolume, field audioVolume, default kMaxAudioVolume, property AudioVolume)  \
    X(kind Live, putBack Keep, type bool, field mute, default false, property Mute)                                  \
    X(kind Live, putBack Keep, type bool, field audioHook, default false, property AudioHook)                        \
    X(kind Live, putBack Keep, type bool, field enableAudioSpeed, default true, property EnableAudioSpeed)           \
    /* Video decoder, at every picture; videoFilters also rebuilds the graph when it changes. */                     \
    X(kind Live, putBack Keep, type bool, field videoHook, default false, property VideoHook)                        \
    X(kind Live, putBack Keep, type bool, field frameHook, default false, property FrameHook)                        \
    X(kind Live, putBack Keep, type int, field decoderReorderPts, default -1, property DecoderReorderPts)            \
    X(kind Live, putBack Keep, type std::string, field videoFilters, default "", property VideoFilters)              \
    /* Decoders, at every frame; audioFilters is taken when the audio graph is (re)built. */                         \
    X(kind Live, putBack Keep, type bool, field resetFilterAfterSeeking,                                             \
      default false, property ResetFilterAfterSeeking)                                                               \
    X(kind Live, putBack Keep, type std::string, field audioFilters, default "", property AudioFilters)              \
    /* Video decoder and play thread: late pictures. */                                                              \
    X(kind Live, putBack Keep, type int, field framedrop, default -1, property Framedrop)                            \
    /* Read thread, at every pass. */                                                                                \
    X(kind Live, putBack Keep, type bool, field checkIOEOF, default true, property CheckIOEOF)                       \
    X(kind Live, putBack Keep, type bool, field checkIOERR, default true, property CheckIOERR)                       \
    X(kind Live, putBack Keep, type bool, field checkReadPause, default false, property CheckReadPause)              \
    X(kind Live, putBack Keep, type bool, field negativeOneAsEOF, default true, property NegativeOneAsEOF)           \
    /* Play thread: output, views and positions. */                                                                  \
    X(kind Live, putBack Keep, type uint32_t, field waveColor, default 0xFFFFFF, property WaveColor)                 \
    X(kind Live, putBack Keep, type double, field rdftspeed, default 0.02, property Rdftspeed)                       \
    X(kind Live, putBack Keep, type bool, field isFullScreen, default false, property IsFullScreen)                  \
    X(kind Live, putBack Keep, type bool, field useAudioPosition, default false, property UseAudioPosition)          \
    /* The wanted output size; besides the owner, the open's completion writes the size it took (after */            \
    /* OnFileOpen, on the thread that completes the open) and the play thread the window's new size. */              \
    X(kind Live, putBack Keep, type int, field screenWidth, default 0, property ScreenWidth)                         \
    X(kind Live, putBack Keep, type int, field screenHeight, default 0, property ScreenHeight)                       \
    /* Event thread, at every delivery; also the opening threads. */                                                 \
    X(kind Live, putBack Keep, type bool, field triggerEventInMainThread,                                            \
      default true, property TriggerEventInMainThread)                                                               \
    /* Play thread, at every position. */                                                                            \
    X(kind Live, putBack AtEndUnlessOpen, type int64_t, field playTime, default AV_NOPTS_VALUE, property PlayTime)   \
    X(kind Live, putBack AtEndUnlessOpen, type TRepeatType, field repeatType, default rtRewind, property RepeatType) \
    /* Video decoder, at every picture. */                                                                           \
    X(kind Live, putBack AtEndUnlessOpen, type bool, field verticalFlip, default false, property VerticalFlip)       \
    /* Open itself, to start SDL (hijackCursor: kept, read by none). */                                              \
    X(kind Open, putBack Keep, type TAudioDriver, field audioDriver, default adDefault, property AudioDriver)        \
    X(kind Open, putBack Keep, type TVideoDriver, field videoDriver, default vdDefault, property VideoDriver)        \
    X(kind Open, putBack Keep, type bool, field hijackWndProc, default true, property HijackWndProc)                 \
    X(kind Open, putBack Keep, type bool, field hijackCursor, default true, property HijackCursor)                   \
    X(kind Open, putBack Keep, type bool, field openInCallerThread, default true, property OpenInCallerThread)       \
    /* stream_open, into the file record's own fields. */                                                            \
    X(kind Open, putBack Keep, type int, field infiniteBuffer, default -1, property InfiniteBuffer)                  \
    X(kind Open, putBack AtEnd, type int, field seekByBytes, default -1, property SeekByBytes)                       \
    /* The file's threads, in their copy (disableVideo: Open also sets it when disableDisplay). */                   \
    X(kind File, putBack Keep, type bool, field disableAudio, default false, property DisableAudio)                  \
    X(kind File, putBack Keep, type bool, field disableVideo, default false, property DisableVideo)                  \
    X(kind File, putBack Keep, type bool, field disableSubtitle, default false, property DisableSubtitle)            \
    X(kind File, putBack Keep, type bool, field disableDisplay, default false, property DisableDisplay)              \
    X(kind File, putBack Keep, type bool, field disableAudioFilter, default false, property DisableAudioFilter)      \
    X(kind File, putBack Keep, type bool, field disableVideoFilter, default false, property DisableVideoFilter)      \
    X(kind File, putBack Keep, type bool, field deinterlace, default false, property Deinterlace)                    \
    X(kind File, putBack Keep, type bool, field fast, default false, property Fast)                                  \
    X(kind File, putBack Keep, type bool, field genpts, default false, property Genpts)                              \
    X(kind File, putBack Keep, type int, field workaroundBugs, default 1, property WorkaroundBugs)                   \
    X(kind File, putBack Keep, type int, field lowres, default 0, property Lowres)                                   \
    X(kind File, putBack Keep, type int, field errorConcealment, default 3, property ErrorConcealment)               \
    X(kind File, putBack AtEnd, type int, field wantedAudioStream, default -1, property WantedAudioStream)           \
    X(kind File, putBack AtEnd, type int, field wantedVideoStream, default -1, property WantedVideoStream)           \
    X(kind File, putBack AtEnd, type int, field wantedSubtitleStream, default -1, property WantedSubtitleStream)
// clang-format on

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

// A column of a line without its name: STREVIO_COLUMN(field mute) is mute.
#define STREVIO_COLUMN(column) STREVIO_COLUMN_##column
#define STREVIO_COLUMN_kind
#define STREVIO_COLUMN_putBack
#define STREVIO_COLUMN_type
#define STREVIO_COLUMN_field
#define STREVIO_COLUMN_default
#define STREVIO_COLUMN_property
// The setter's name of a line's property column: SetMute for `property Mute`.
#define STREVIO_SETTER(property) STREVIO_SETTER_NAME(STREVIO_COLUMN(property))
#define STREVIO_SETTER_NAME(name) STREVIO_SETTER_PASTE(name)
#define STREVIO_SETTER_PASTE(name) Set##name
// The text for a File line (by its kind column), nothing for the others.
#define STREVIO_FOR_FILE(kind, ...) STREVIO_FOR_FILE_OF(STREVIO_COLUMN(kind), __VA_ARGS__)
#define STREVIO_FOR_FILE_OF(kind, ...) STREVIO_FOR_FILE_PASTE(kind, __VA_ARGS__)
#define STREVIO_FOR_FILE_PASTE(kind, ...) STREVIO_FOR_FILE_##kind(__VA_ARGS__)
#define STREVIO_FOR_FILE_Live(...)
#define STREVIO_FOR_FILE_Open(...)
#define STREVIO_FOR_FILE_File(...) __VA_ARGS__

// What a line of the table makes, each given to the table as its X:
// - the record's field;
#define STREVIO_SETTING_FIELD(kind, putBack, type, field, byDefault, property)           \
    TSettingField<TSettingKind::STREVIO_COLUMN(kind), TPutBack::STREVIO_COLUMN(putBack), \
                  STREVIO_COLUMN(type)>                                                  \
        STREVIO_COLUMN(field){STREVIO_COLUMN(byDefault)};
// - the field of a file's copy, for a File setting only;
#define STREVIO_FILE_SETTING_FIELD(kind, putBack, type, field, byDefault, property) \
    STREVIO_FOR_FILE(kind, STREVIO_COLUMN(type) STREVIO_COLUMN(field) = STREVIO_COLUMN(byDefault);)
// - the copy of a File setting into a file's copy `file`, inside the record;
#define STREVIO_COPY_FOR_FILE(kind, putBack, type, field, byDefault, property) \
    STREVIO_FOR_FILE(kind, file.STREVIO_COLUMN(field) = ReadSetting(STREVIO_COLUMN(field));)
// - what a playback's end does to it, inside the record, where `forOpen` says whose stop ended it;
#define STREVIO_PUT_BACK_SETTING(kind, putBack, type, field, byDefault, property) \
    PutBackSetting<TPutBack::STREVIO_COLUMN(putBack)>(                            \
        STREVIO_COLUMN(field), static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault)), forOpen);
// - the getter and the setter, inside a class that holds the record as `settings_`.
#define STREVIO_SETTING_ACCESSORS(kind, putBack, type, field, byDefault, property) \
    STREVIO_COLUMN(type) STREVIO_COLUMN(property)() const {                        \
        return ReadSetting(settings_.STREVIO_COLUMN(field));                       \
    }                                                                              \
    void STREVIO_SETTER(property)(STREVIO_COLUMN(type) value) {                    \
        WriteSetting(settings_.STREVIO_COLUMN(field), std::move(value));           \
    }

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
