#include "player/SeekBar.h"

#include <QStyle>
#include <QStyleOptionSlider>

namespace player {

SeekBar::SeekBar(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}

QRect SeekBar::ThumbRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

void SeekBar::sliderChange(SliderChange change) {
    // The groove looks the same along its length: a thumb drawn in the same place shows the same bar.
    if (change == SliderValueChange && ThumbRect() == paintedThumb_) {
        return;
    }
    QSlider::sliderChange(change);
}

void SeekBar::paintEvent(QPaintEvent* event) {
    paintedThumb_ = ThumbRect();
    QSlider::paintEvent(event);
}

}  // namespace player
