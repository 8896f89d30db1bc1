// The settings that an owner makes for one playback and that the playback's end puts back to their
// defaults: the start position, the forced input format and the forced decoder of each stream type. The
// owner writes them while the playback may be ended on an engine thread (the play-time limit, a handler
// that runs off the main thread), and the file's threads read them at open, so each read and write is
// made under the settings' own lock, which is held for nothing else.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/base/LockOrder.h"

extern "C" {
#include <libavformat/avformat.h>
}

class TPlaybackSettings {
public:
    // Microseconds from the file's start; AV_NOPTS_VALUE when unset.
    int64_t StartTime() const;
    // False when AValue is the start already set.
    bool ChangeStartTime(int64_t AValue);
    // None when the input's own format is probed.
    const AVInputFormat* ForceFormat() const;
    void SetForceFormat(const AVInputFormat* AFormat);
    // The decoder named for a stream type (audio, video, subtitle); empty for none and for other types.
    std::string CodecName(AVMediaType AType) const;
    // A name for a type without one is ignored.
    void SetCodecName(AVMediaType AType, std::string AName);
    // Every setting back to its default, at once.
    void Reset();

private:
    // The slot of a stream type's decoder name in codecNames_, -1 for a type without one.
    static int CodecSlot(AVMediaType AType);

    mutable TOrderedMutex lock_{TLockRank::PlaybackSettings, "TPlaybackSettings::lock_"};
    int64_t startTime_ = AV_NOPTS_VALUE;
    const AVInputFormat* forceFormat_ = nullptr;
    std::string codecNames_[3];  // audio, video, subtitle
};
