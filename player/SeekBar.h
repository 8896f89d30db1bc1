// The progress bar of the main window. Positions change its value ten times a second, while its thumb
// lands on another pixel far less often (on a long file a pixel is many seconds): a change of the value
// repaints the bar only when the thumb lands elsewhere.
#pragma once

#include <QRect>
#include <QSlider>

namespace player {

class SeekBar : public QSlider {
public:
    SeekBar(Qt::Orientation orientation, QWidget* parent);

    // Where the thumb is drawn at the current value.
    QRect ThumbRect() const;

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect paintedThumb_;  // where the last paint put the thumb
};

}  // namespace player
