#include "player/KeyFilter.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

#include "platform/qt/WindowMessages.h"

namespace player {

namespace {

// The one table of the keys: the message a press of a Qt key posts, or 0 for a key the filter lets pass.
unsigned KeyMessage(int key) {
    switch (key) {
        case Qt::Key_Escape:
            return WM_LEAVE_FULL_SCREEN;
        case Qt::Key_F11:
            return WM_TOGGLE_FULL_SCREEN;
        default:
            return 0;
    }
}

// Sees every key press of the application once: on its way into the window it was typed in, before any
// widget (and any dialog's own handling) gets it.
class KeyboardHookProc : public QObject {
public:
    explicit KeyboardHookProc(QWidget* mainWindow) : mainWindow_(mainWindow) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWindowType()) {
            return false;
        }
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (key->isAutoRepeat() || !mainWindow_) {
            return false;
        }
        if (const unsigned message = KeyMessage(key->key()); message != 0) {
            platform::PostMessage(mainWindow_, message);
        }
        return false;
    }

    void Rebind(QWidget* mainWindow) {
        if (!mainWindow_) {
            mainWindow_ = mainWindow;
        }
    }

private:
    QPointer<QWidget> mainWindow_;
};

// The hook handle: owned by the application object, so it ends with it.
QPointer<KeyboardHookProc> gHook;

}  // namespace

void InstallKeyboardHook(QWidget* mainWindow) {
    if (qApp == nullptr) {
        return;
    }
    if (gHook) {
        // Installed once; a main window made after the first one was gone takes the keys over.
        gHook->Rebind(mainWindow);
        return;
    }
    gHook = new KeyboardHookProc(mainWindow);
    gHook->setParent(qApp);
    qApp->installEventFilter(gHook);
}

bool KeyboardHookInstalled() {
    return !gHook.isNull();
}

}  // namespace player
