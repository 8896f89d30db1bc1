#include "engine/play/PlayerSettings.h"

TFileSettings TPlayerSettings::ForFile() const {
    TFileSettings file;
    file.disableAudio = disableAudio;
    file.disableVideo = disableVideo;
    file.disableSubtitle = disableSubtitle;
    file.disableDisplay = disableDisplay;
    file.disableAudioFilter = disableAudioFilter;
    file.disableVideoFilter = disableVideoFilter;
    file.deinterlace = deinterlace;
    file.fast = fast;
    file.genpts = genpts;
    file.workaroundBugs = workaroundBugs;
    file.lowres = lowres;
    file.errorConcealment = errorConcealment;
    file.wantedAudioStream = wantedAudioStream;
    file.wantedVideoStream = wantedVideoStream;
    file.wantedSubtitleStream = wantedSubtitleStream;
    return file;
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
