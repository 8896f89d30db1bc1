#include "engine/play/PlayerSettings.h"

TFileSettings TPlayerSettings::ForFile() const {
    return TFileSettings{open, wantedAudioStream, wantedVideoStream, wantedSubtitleStream};
}

void TPlayerSettings::EndPlayback(bool AForOpen) {
    wantedAudioStream = -1;
    wantedVideoStream = -1;
    wantedSubtitleStream = -1;
    seekByBytes = -1;
    if (AForOpen) {
        return;
    }
    playTime = AV_NOPTS_VALUE;
    repeatType = rtRewind;
    verticalFlip = false;
}
