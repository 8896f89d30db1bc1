#include "player/DialogRaiser.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QPoint>
#include <QVariant>
#include <QWidget>

#include "player/DialogFit.h"
#include "winutils/Winutils_foreground.h"

namespace player {

namespace {

constexpr const char* kShownAtProperty = "dialogShownAt";

bool IsDialog(const QWidget* widget) {
    return widget->isWindow() && (widget->windowType() == Qt::Dialog || qobject_cast<const QDialog*>(widget));
}

}  // namespace

bool DialogRaiser::eventFilter(QObject* watched, QEvent* event) {
    const bool own = !event->spontaneous() && watched->isWidgetType();
    auto* widget = own ? static_cast<QWidget*>(watched) : nullptr;
    if (widget == nullptr || !IsDialog(widget)) {
        return QObject::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Hide && widget->testAttribute(Qt::WA_WState_Created)) {
        // Where the user last saw it, frame included: a window manager that frames the dialog again
        // would otherwise take the window's own place for the frame's and open it a title bar lower.
        widget->setProperty(kShownAtProperty, widget->frameGeometry().topLeft());
    } else if (event->type() == QEvent::Show) {
        FitDialogToScreen(*widget);
        const QVariant shownAt = widget->property(kShownAtProperty);
        if (shownAt.isValid()) {
            widget->move(shownAt.toPoint());
        }
        // The toolkit's own show (not one that the window system reports back) comes before the native
        // window is mapped: raised now, it is mapped on top; the activation waits for the map.
        widget->raise();
        widget->activateWindow();
    }
    return QObject::eventFilter(watched, event);
}

void InstallDialogRaiser(QApplication& app) {
    if (app.findChild<DialogRaiser*>(QString(), Qt::FindDirectChildrenOnly) != nullptr) {
        return;
    }
    app.installEventFilter(new DialogRaiser(&app));
}

void BringToFrontUnderModalDialog(QWidget* window) {
    winutils::ForceForegroundWindow(window);
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != window) {
        modal->raise();
        modal->activateWindow();
    }
}

}  // namespace player
