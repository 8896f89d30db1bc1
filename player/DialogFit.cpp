#include "player/DialogFit.h"

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QScreen>
#include <QScrollArea>
#include <QSize>
#include <QStyle>
#include <QVariant>
#include <QWidget>
#include <algorithm>

namespace player {

namespace {

constexpr const char* kAreaName = "dialogFitArea";
// The size the fit gave the dialog: another size means the dialog has sized itself anew since.
constexpr const char* kFittedSizeProperty = "dialogFittedSize";

// The screen of the window the dialog opens over, where the toolkit places it; else its own.
QScreen* ScreenOf(const QWidget& dialog) {
    const QWidget* parent = dialog.parentWidget();
    QScreen* screen = parent != nullptr ? parent->window()->screen() : nullptr;
    return screen != nullptr ? screen : dialog.screen();
}

QMargins FrameMargins(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// The frame the window manager gives the dialog: its own once known, else that of the window it opens
// over, which the same window manager frames alike. Before any frame is known a title bar and thin
// borders are kept free: without a window manager that room is lost only to a dialog too big anyway.
QMargins FrameOf(const QWidget& dialog) {
    if (dialog.isVisible() && dialog.testAttribute(Qt::WA_WState_Created)) {
        if (const QMargins own = FrameMargins(dialog); !own.isNull()) {
            return own;
        }
    }
    const QWidget* parent = dialog.parentWidget();
    if (parent != nullptr && parent->window()->isVisible()) {
        if (const QMargins framed = FrameMargins(*parent->window()); !framed.isNull()) {
            return framed;
        }
    }
    const int border = dialog.style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, &dialog);
    const int title = dialog.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog);
    return {border, title + border, border, border};
}

// Moves the dialog's children onto a page that scrolls inside it; those hidden on purpose stay hidden.
QScrollArea* PutContentInAScrollArea(QWidget& dialog) {
    auto* content = new QWidget();
    content->resize(dialog.size());
    for (QObject* child : dialog.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget == nullptr || widget->isWindow()) {
            continue;
        }
        const bool hidden = widget->testAttribute(Qt::WA_WState_ExplicitShowHide) && widget->isHidden();
        widget->setParent(content);
        widget->setVisible(!hidden);
    }
    auto* area = new QScrollArea(&dialog);
    area->setObjectName(QString::fromLatin1(kAreaName));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    area->show();
    return area;
}

// Over the window it opens over, as the toolkit centres a dialog, and whole within the free area.
void Place(QWidget& dialog, const QSize& outer, const QRect& free) {
    const QWidget* parent = dialog.parentWidget();
    const QPoint centre = parent != nullptr ? parent->window()->frameGeometry().center() : free.center();
    const int left = std::clamp(centre.x() - outer.width() / 2, free.left(), free.right() + 1 - outer.width());
    const int top = std::clamp(centre.y() - outer.height() / 2, free.top(), free.bottom() + 1 - outer.height());
    dialog.move(left, top);
}

}  // namespace

void FitDialogToScreen(QWidget& dialog) {
    QScreen* screen = ScreenOf(dialog);
    if (screen == nullptr || dialog.layout() != nullptr) {
        return;
    }
    const QRect free = screen->availableGeometry();
    const QMargins frame = FrameOf(dialog);
    const QSize room = free.size().shrunkBy(frame);
    auto* area = dialog.findChild<QScrollArea*>(QString::fromLatin1(kAreaName), Qt::FindDirectChildrenOnly);
    const bool sizedAnew = dialog.property(kFittedSizeProperty).toSize() != dialog.size();
    const QSize design = area == nullptr || sizedAnew ? dialog.size() : area->widget()->size();
    if (area == nullptr && design.width() <= room.width() && design.height() <= room.height()) {
        return;
    }
    if (area == nullptr) {
        area = PutContentInAScrollArea(dialog);
    }
    area->widget()->resize(design);
    // A scroll bar one way takes room the other way.
    const int bar = dialog.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &dialog);
    const bool tall = design.height() > room.height();
    const bool wide = design.width() > room.width();
    const QSize size(std::min(design.width() + (tall ? bar : 0), room.width()),
                     std::min(design.height() + (wide ? bar : 0), room.height()));
    dialog.setFixedSize(size);
    area->setGeometry(0, 0, size.width(), size.height());
    dialog.setProperty(kFittedSizeProperty, size);
    Place(dialog, size.grownBy(frame), free);
}

}  // namespace player
