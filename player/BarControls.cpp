#include "player/BarControls.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include "player/Skin.h"

namespace player {

namespace {

constexpr const char* kImageProperty = "imageIndex";

// A click on the progress bar's groove puts the thumb there, as on any player's seek bar, instead of
// stepping one page towards the click.
class SeekBarStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) {
            return Qt::LeftButton;
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The skin's light images keep their brightness in the toolkit's own disabled look; a disabled button
// shows its image faded into the button instead.
QIcon WithDimmedDisabledImage(const QIcon& icon) {
    QIcon result = icon;
    for (const QSize& size : icon.availableSizes()) {
        const QPixmap normal = icon.pixmap(size);
        QPixmap dimmed(normal.size());
        dimmed.setDevicePixelRatio(normal.devicePixelRatio());
        dimmed.fill(Qt::transparent);
        QPainter painter(&dimmed);
        painter.setOpacity(0.3);
        painter.drawPixmap(0, 0, normal);
        painter.end();
        result.addPixmap(dimmed, QIcon::Disabled);
    }
    return result;
}

}  // namespace

QToolButton* MakeBitmapButton(QWidget* parent, const char* name) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(kBitmapButtonSize, kBitmapButtonSize);
    button->setIconSize(QSize(24, 24));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QPushButton* MakeTextButton(QWidget* parent, const char* name, const char* caption) {
    auto* button = new QPushButton(QString::fromLatin1(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(kTextButtonWidth, kBitmapButtonSize);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QSlider* MakeTrackBar(QWidget* parent, const char* name, int maximum) {
    return StyleTrackBar(new QSlider(Qt::Horizontal, parent), name, maximum);
}

QSlider* StyleTrackBar(QSlider* bar, const char* name, int maximum) {
    bar->setObjectName(QString::fromLatin1(name));
    bar->setRange(0, maximum);
    bar->setTickPosition(QSlider::NoTicks);
    SetSkinSection(bar, "TRACKBAR");
    return bar;
}

void JumpToClicks(QSlider* bar, QObject* styleOwner) {
    // Owned by styleOwner, not by the bar: a widget does not own the style it is given.
    auto* style = new SeekBarStyle;
    style->setParent(styleOwner);
    bar->setStyle(style);
}

void SetButtonImage(QToolButton* button, int index) {
    button->setProperty(kImageProperty, index);
    button->setIcon(WithDimmedDisabledImage(SkinImage(index)));
}

int ImageIndex(const QToolButton* button) {
    return button->property(kImageProperty).toInt();
}

}  // namespace player
