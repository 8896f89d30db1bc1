// The player's settings: what its owner sets, read and written through the player's own operations.
//
// The owner's thread is the only writer of the record, except where a field says otherwise. Each field
// is in one of two groups, by who reads it:
// - live: a thread of the playing file (read thread, decoders, audio callback, play thread, event thread)
//   reads it while the file plays, so a change acts at once. These are atomic.
// - per open: read only while a file opens. The opening code takes a copy (TFileSettings) on the owner's
//   thread, before any thread of the file starts; the file's threads read that copy and never this
//   record, so the owner may write at any time and the change applies from the next open. These are
//   plain fields, as only the owner's thread touches them, except the ones that a playback's end puts
//   back (atomic, for that may run on an engine thread).
// The settings that a playback's end puts back: playTime, repeatType, verticalFlip, the wanted streams
// and seekByBytes, here; the start time, the forced format and the forced decoders, in TPlaybackSettings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/FFBaseComponent.h"

// A text that one thread writes while others read it: each read gets one whole value.
class TSharedText {
public:
    TSharedText() : text_(std::make_shared<const std::string>()) {}
    std::string Load() const { return *text_.load(); }
    void Store(std::string AValue) { text_.store(std::make_shared<const std::string>(std::move(AValue))); }

private:
    std::atomic<std::shared_ptr<const std::string>> text_;
};

// The settings that an open takes as they stand when it starts: the owner writes them between opens.
struct TOpenChoices {
    bool disableAudio = false;
    bool disableVideo = false;  // also set by Open when disableDisplay
    bool disableSubtitle = false;
    bool disableDisplay = false;
    bool disableAudioFilter = false;
    bool disableVideoFilter = false;
    bool deinterlace = false;
    bool fast = false;
    bool genpts = false;
    int workaroundBugs = 1;
    int lowres = 0;
    int errorConcealment = 3;
};

// The per-open settings of one file, copied from the player's record when the file opens; the file's
// threads read them here and never write them.
struct TFileSettings : TOpenChoices {
    int wantedAudioStream = -1;
    int wantedVideoStream = -1;
    int wantedSubtitleStream = -1;
};

struct TPlayerSettings {
    // Live.
    // Audio callback, at every device period.
    std::atomic<TAudioVolume> audioVolume{kMaxAudioVolume};
    std::atomic<bool> mute{false};
    std::atomic<bool> audioHook{false};
    std::atomic<bool> enableAudioSpeed{true};
    // Video decoder, at every picture; videoFilters also rebuilds the graph when it changes.
    std::atomic<bool> videoHook{false};
    std::atomic<bool> frameHook{false};
    std::atomic<int> decoderReorderPts{-1};
    TSharedText videoFilters;
    // Decoders, at every frame; audioFilters is taken when the audio graph is (re)built.
    std::atomic<bool> resetFilterAfterSeeking{false};
    TSharedText audioFilters;
    // Video decoder and play thread: late pictures.
    std::atomic<int> framedrop{-1};
    // Read thread, at every pass.
    std::atomic<bool> checkIOEOF{true};
    std::atomic<bool> checkIOERR{true};
    std::atomic<bool> checkReadPause{false};
    std::atomic<bool> negativeOneAsEOF{true};
    // Play thread: output, views and positions.
    std::atomic<uint32_t> waveColor{0xFFFFFF};
    std::atomic<double> rdftspeed{0.02};
    std::atomic<bool> isFullScreen{false};
    std::atomic<bool> useAudioPosition{false};
    // The wanted output size; besides the owner, the open's completion writes the size it took (after
    // OnFileOpen, on the thread that completes the open) and the play thread the window's new size.
    std::atomic<int> screenWidth{0};
    std::atomic<int> screenHeight{0};
    // Event thread, at every delivery; also the opening threads.
    std::atomic<bool> triggerEventInMainThread{true};
    // Play thread, at every position; put back by a playback's end.
    std::atomic<int64_t> playTime{AV_NOPTS_VALUE};
    std::atomic<TRepeatType> repeatType{rtRewind};
    // Video decoder, at every picture; put back by a playback's end.
    std::atomic<bool> verticalFlip{false};

    // Per open.
    // Read by Open itself, on the owner's thread, to start SDL (hijackCursor: kept, read by none).
    TAudioDriver audioDriver = adDefault;
    TVideoDriver videoDriver = vdDefault;
    bool hijackWndProc = true;
    bool hijackCursor = true;
    bool openInCallerThread = true;
    int infiniteBuffer = -1;
    // Copied into the file's TFileSettings.
    TOpenChoices open;
    // Put back by a playback's end, on the thread that ended it.
    std::atomic<int> wantedAudioStream{-1};
    std::atomic<int> wantedVideoStream{-1};
    std::atomic<int> wantedSubtitleStream{-1};
    std::atomic<int> seekByBytes{-1};

    // The per-open settings that the file's threads read.
    TFileSettings ForFile() const;
    // A playback has ended for the owner: the wanted streams and seekByBytes go back to their defaults,
    // and, unless the next open ended it (AForOpen), the play-time limit and the flip too.
    void EndPlayback(bool AForOpen);
};
