/*
 * Supplies the player's look: a stylesheet and numbered PNG images from Qt resources, a fixed dark
 * palette for all three colour groups, and a per-widget section property that stylesheet rules can
 * select on. ApplySkin installs the palette and stylesheet application-wide; SetSkinSection and
 * SkinSection write and read the section.
 */
#include "player/Skin.h"

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QStyle>
#include <QVariant>
#include <QWidget>

namespace player {

namespace {
// One name for both the setter and the getter, and the name stylesheet selectors must use.
constexpr const char* kSectionProperty = "skinSection";
}

QString SkinStyleSheet() {
    QFile file(QStringLiteral(":/skin/strevio.qss"));
    if (!file.open(QIODevice::ReadOnly)) {
        // A missing resource leaves the application unstyled rather than failing.
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QIcon SkinImage(int index) {
    // An index outside 0 to kImageCount-1 gives a null icon without a resource lookup.
    if (index < 0 || index >= kImageCount) {
        return {};
    }
    // Read as PNG, without looking for another format: a reader that may guess asks every image-format
    // plugin whether it reads the file, which loads each of them into the process while the window is
    // being built.
    QImageReader reader(QStringLiteral(":/skin/image_%1.png").arg(index), "png");
    reader.setAutoDetectImageFormat(false);
    // An image that cannot be read gives a null pixmap and so an empty icon.
    return QIcon(QPixmap::fromImage(reader.read()));
}

QPalette SkinPalette() {
    const QColor surface(63, 69, 87);
    const QColor text(205, 213, 222);
    const QColor field(44, 49, 63);
    const QColor disabledText(140, 146, 160);
    // Starts from the palette Qt derives from these two colours; the loop then sets each listed
    // role for every group.
    QPalette palette(text, surface);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor shown = disabled ? disabledText : text;
        palette.setColor(group, QPalette::Window, surface);
        palette.setColor(group, QPalette::WindowText, shown);
        // Disabled fields take the window colour, so they sink into the surface.
        palette.setColor(group, QPalette::Base, disabled ? surface : field);
        palette.setColor(group, QPalette::AlternateBase, QColor(52, 58, 74));
        palette.setColor(group, QPalette::Text, shown);
        palette.setColor(group, QPalette::PlaceholderText, disabledText);
        palette.setColor(group, QPalette::Button, QColor(58, 64, 81));
        palette.setColor(group, QPalette::ButtonText, shown);
        palette.setColor(group, QPalette::BrightText, Qt::white);
        palette.setColor(group, QPalette::Light, QColor(96, 104, 128));
        palette.setColor(group, QPalette::Midlight, QColor(80, 87, 108));
        palette.setColor(group, QPalette::Mid, QColor(50, 55, 70));
        palette.setColor(group, QPalette::Dark, QColor(40, 44, 56));
        palette.setColor(group, QPalette::Shadow, QColor(20, 22, 28));
        palette.setColor(group, QPalette::Highlight, disabled ? QColor(70, 77, 97) : QColor(74, 96, 140));
        palette.setColor(group, QPalette::HighlightedText, disabled ? disabledText : QColor(Qt::white));
        palette.setColor(group, QPalette::Link, QColor(150, 200, 255));
        palette.setColor(group, QPalette::LinkVisited, QColor(200, 175, 255));
        palette.setColor(group, QPalette::ToolTipBase, field);
        palette.setColor(group, QPalette::ToolTipText, text);
    }
    return palette;
}

void ApplySkin(QApplication& app) {
    QApplication::setPalette(SkinPalette());
    app.setStyleSheet(SkinStyleSheet());
}

void SetSkinSection(QWidget* widget, const char* section) {
    // Stored as a string so that attribute selectors such as [skinSection="x"] compare it as text.
    widget->setProperty(kSectionProperty, QString::fromLatin1(section));
    // A changed property matters to the stylesheet only after the widget is polished again.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

QString SkinSection(const QWidget* widget) {
    // An empty string for a widget whose section was never set.
    return widget->property(kSectionProperty).toString();
}

}  // namespace player
