// The main window's internals, for the window's tests; never for the program's modules, which reach the
// window through TFormMain's public operations. It hands out the window's state and controls to look
// at, and its handlers to drive as the toolkit and the engine would.
#pragma once


#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "player/FormMainSrc.h"

namespace player {

class FormMainProbe {
public:
    explicit FormMainProbe(TFormMain& form) : form_(form) {}

    // State.
    bool Initialised() const { return form_.initialised_; }
    TCustomPlayer* MyPlayer() const { return form_.MyPlayer.get(); }
    bool Playing() const { return form_.playing; }
    bool PlayerOk() const { return form_.player_ok; }
    bool ProgressHeld() const { return form_.progress_held; }
    int64_t Duration() const { return form_.duration; }
    int32_t FrameWidth() const { return form_.frame_width; }
    int32_t FrameHeight() const { return form_.frame_height; }
    const std::string& CurrentVideo() const { return form_.current_video; }
    // Arguments handed over by a later start that the window has not taken yet.
    const std::vector<std::string>& HandedOverArguments() const { return form_.cmdline_args; }
    bool TrueFullScreen() const { return form_.true_full_screen.load(); }
    const MyOneInstance& OneInstance() const { return *form_.one_instance; }
    PrimaryLimit CurrentPrimaryLimit() const { return form_.geometry_.CurrentPrimaryLimit(); }

    // Makes the window take the primary monitor's limit as the monitors would give it.
    void SetPrimaryLimit(const PrimaryLimit& limit) const { form_.geometry_.SetPrimaryLimit(limit); }
    // Makes the window believe a file plays, for a report that only a playing window acts on.
    void MarkPlaying() const { form_.playing = true; }

    // Handlers.
    void PlayFile(std::string file) const {
        form_.current_video = std::move(file);
        form_.PlayCurrentVideo();
    }
    void StopPlayback() const { form_.StopPlayback(); }
    void HandOver(const std::vector<std::string>& params) const { form_.OneInstance1InstanceStarted(params); }
    void FFPlayerFileOpen(const int64_t& ADuration, int AFrameWidth, int AFrameHeight, int& AScreenWidth,
                          int& AScreenHeight) const {
        form_.FFPlayerFileOpen(nullptr, ADuration, AFrameWidth, AFrameHeight, AScreenWidth, AScreenHeight);
    }
    void FFPlayerPosition(const int64_t& APTS) const { form_.FFPlayerPosition(nullptr, APTS); }
    void FFPlayerState(TPlayState APlayState) const { form_.FFPlayerState(nullptr, APlayState); }
    void FFPlayerVideoHook(TObject* Sender, TObject* ABitmap, const int64_t& APTS, bool& AUpdate) const {
        form_.FFPlayerVideoHook(Sender, ABitmap, APTS, AUpdate);
    }
    void TrackBarProgressChange() const { form_.TrackBarProgressChange(); }
    void TrackBarProgressMouseDown() const { form_.TrackBarProgressMouseDown(); }
    void TrackBarProgressMouseUp() const { form_.TrackBarProgressMouseUp(); }

    // Controls.
    VideoPanel* Panel1() const { return form_.Panel1; }
    QFrame* PanelControls() const { return form_.PanelControls; }
    QToolButton* ButtonStop() const { return form_.ButtonStop; }
    QToolButton* ButtonPlayOrPause() const { return form_.ButtonPlayOrPause; }
    QFrame* PanelDuration() const { return form_.PanelDuration; }
    QLabel* LabelCurrDuration() const { return form_.LabelCurrDuration; }
    QSlider* TrackBarProgress() const { return form_.TrackBarProgress; }
    QLabel* LabelTotalDuration() const { return form_.LabelTotalDuration; }
    QPushButton* ButtonOpen() const { return form_.ButtonOpen; }
    QPushButton* ButtonSetup() const { return form_.ButtonSetup; }
    QPushButton* ButtonAbout() const { return form_.ButtonAbout; }
    QToolButton* ButtonSound() const { return form_.ButtonSound; }
    QFrame* PanelVolume() const { return form_.PanelVolume; }
    QSlider* TrackBarVolume() const { return form_.TrackBarVolume; }
    QTimer* FullscreenTimer() const { return form_.FullscreenTimer; }

private:
    TFormMain& form_;
};

inline FormMainProbe Probe(TFormMain& form) {
    return FormMainProbe(form);
}

}  // namespace player
