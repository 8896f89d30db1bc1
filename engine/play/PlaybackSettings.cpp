/*
 * Each accessor holds the settings' lock only for its own read or write; CodecSlot maps audio,
 * video and subtitle to the three name slots.
 */
#include "engine/play/PlaybackSettings.h"

#include <utility>

int64_t TPlaybackSettings::StartTime() const {
    std::lock_guard lock(lock_);
    return startTime_;
}

// Comparing and storing under one hold of the lock means that, when two callers set the same
// value, only one gets true.
bool TPlaybackSettings::ChangeStartTime(int64_t AValue) {
    std::lock_guard lock(lock_);
    if (AValue == startTime_) {
        return false;
    }
    startTime_ = AValue;
    return true;
}

const AVInputFormat* TPlaybackSettings::ForceFormat() const {
    std::lock_guard lock(lock_);
    return forceFormat_;
}

void TPlaybackSettings::SetForceFormat(const AVInputFormat* AFormat) {
    std::lock_guard lock(lock_);
    forceFormat_ = AFormat;
}

int TPlaybackSettings::CodecSlot(AVMediaType AType) {
    switch (AType) {
        case AVMEDIA_TYPE_AUDIO:
            return 0;
        case AVMEDIA_TYPE_VIDEO:
            return 1;
        case AVMEDIA_TYPE_SUBTITLE:
            return 2;
        default:
            return -1;
    }
}

std::string TPlaybackSettings::CodecName(AVMediaType AType) const {
    // The slot is found before the lock is taken, so a type without one returns empty without
    // locking.
    const int slot = CodecSlot(AType);
    if (slot < 0) {
        return {};
    }
    std::lock_guard lock(lock_);
    return codecNames_[slot];
}

void TPlaybackSettings::SetCodecName(AVMediaType AType, std::string AName) {
    const int slot = CodecSlot(AType);
    if (slot < 0) {
        return;
    }
    std::lock_guard lock(lock_);
    codecNames_[slot] = std::move(AName);
}

// One hold of the lock covers all three, so no reader sees some settings reset and others not.
void TPlaybackSettings::Reset() {
    std::lock_guard lock(lock_);
    startTime_ = AV_NOPTS_VALUE;
    forceFormat_ = nullptr;
    for (std::string& name : codecNames_) {
        name.clear();
    }
}
