#include "player/DialogRaiser.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QWidget>

#include "winutils/Winutils_foreground.h"

namespace player {

namespace {

bool IsDialog(const QWidget* widget) {
    return widget->isWindow() && (widget->windowType() == Qt::Dialog || qobject_cast<const QDialog*>(widget));
}

}  // namespace

bool DialogRaiser::eventFilter(QObject* watched, QEvent* event) {
    // The toolkit's own show (not one that the window system reports back) comes before the native
    // window is mapped: raised now, it is mapped on top; the activation waits for the map.
    if (event->type() == QEvent::Show && !event->spontaneous() && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (IsDialog(widget)) {
            widget->raise();
            widget->activateWindow();
        }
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
