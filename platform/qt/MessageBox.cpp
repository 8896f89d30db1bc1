/*
 * Shows a message box through Qt, or hands the request to a hook installed with SetMessageBoxHook
 * instead. Modal requests go through Synchronize and return the button pressed. Modeless boxes are
 * kept one per caption and reused, so a repeated caption updates the box already shown. Without a
 * QApplication the caption and text go to stderr. ScopedMessageBoxHook installs a hook for its
 * lifetime and puts the earlier one back when it ends.
 */
#include "platform/qt/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/Dispatcher.h"

namespace platform {
namespace {

// CurrentHook copies gHook out under this lock, and the hook is called after the lock is released,
// so a hook that calls SetMessageBoxHook does not deadlock.
std::mutex gHookLock;  // guards gHook
MessageBoxHook gHook;
// The modeless boxes by caption; main thread only.
std::map<std::string, QPointer<QMessageBox>> gModelessBoxes;

QMessageBox::Icon IconFor(TMessageKind kind) {
    switch (kind) {
        case TMessageKind::Information:
            return QMessageBox::Information;
        case TMessageKind::Warning:
            return QMessageBox::Warning;
        case TMessageKind::Error:
            return QMessageBox::Critical;
        case TMessageKind::Question:
            return QMessageBox::Question;
    }
    // Reached only for a value outside the enum.
    return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ButtonsFor(TMessageButtons buttons) {
    switch (buttons) {
        case TMessageButtons::Ok:
            return QMessageBox::Ok;
        case TMessageButtons::OkCancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case TMessageButtons::YesNo:
            return QMessageBox::Yes | QMessageBox::No;
        case TMessageButtons::YesNoCancel:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

TMessageResult ResultFor(int button) {
    switch (button) {
        case QMessageBox::Ok:
            return TMessageResult::Ok;
        case QMessageBox::Cancel:
            return TMessageResult::Cancel;
        case QMessageBox::Yes:
            return TMessageResult::Yes;
        case QMessageBox::No:
            return TMessageResult::No;
        // Any other code from exec, such as a button this file never adds, gives None.
        default:
            return TMessageResult::None;
    }
}

TMessageResult ShowDefaultBox(const MessageBoxRequest& request) {
    // qobject_cast tells a widget-capable QApplication apart from a plain QCoreApplication, which
    // cannot show a QMessageBox.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        // No widgets without a GUI application: at least leave the text where a user can find it.
        std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
        return TMessageResult::None;
    }
    QMessageBox box(IconFor(request.kind), QString::fromStdString(request.caption),
                    QString::fromStdString(request.text), ButtonsFor(request.buttons),
                    QApplication::activeWindow());
    // Plain text shows characters such as '<' or '&' literally instead of reading them as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    return ResultFor(box.exec());
}

void ShowDefaultModelessBox(const MessageBoxRequest& request, QWidget* owner) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
        return;
    }
    // operator[] inserts a null QPointer for a caption not seen before, so the code below creates
    // the box.
    QPointer<QMessageBox>& box = gModelessBoxes[request.caption];
    // A box parented to a different widget is closed and replaced, so each box always belongs to
    // the caller's owner.
    if (box && box->parentWidget() != owner) {
        box->close();
        box = nullptr;
    }
    if (!box) {
        box = new QMessageBox(owner);
        // Closing deletes the box, and the QPointer then reads null, so the next request for this
        // caption makes a fresh box.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextFormat(Qt::PlainText);
        box->setStandardButtons(QMessageBox::Ok);
        box->setWindowModality(Qt::NonModal);
        box->setWindowTitle(QString::fromStdString(request.caption));
    }
    // The icon and text are set on every call, so a reused box shows the latest message.
    box->setIcon(IconFor(request.kind));
    box->setText(QString::fromStdString(request.text));
    box->show();
    box->raise();
    box->activateWindow();
}

MessageBoxHook CurrentHook() {
    std::lock_guard guard(gHookLock);
    return gHook;
}

}  // namespace

TMessageResult ShowMessageBox(TMessageKind kind, const std::string& caption, const std::string& text,
                              TMessageButtons buttons) {
    const MessageBoxRequest request{kind, caption, text, buttons};
    return Synchronize([&] {
        MessageBoxHook hook = CurrentHook();
        return hook ? hook(request) : ShowDefaultBox(request);
    });
}

void ShowModelessMessageBox(TMessageKind kind, const std::string& caption, const std::string& text,
                            QWidget* owner) {
    MessageBoxRequest request{kind, caption, text, TMessageButtons::Ok};
    request.modeless = true;
    // The hook gets the request with modeless set, and its result is ignored.
    if (MessageBoxHook hook = CurrentHook()) {
        hook(request);
        return;
    }
    ShowDefaultModelessBox(request, owner);
}

void CloseModelessMessageBoxes() {
    // With WA_DeleteOnClose, close deletes each box, and clear then drops the entries.
    for (auto& [caption, box] : gModelessBoxes) {
        if (box) {
            box->close();
        }
    }
    gModelessBoxes.clear();
}

// Returns the hook it replaces, so the caller can put it back.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    std::lock_guard guard(gHookLock);
    MessageBoxHook previous = std::move(gHook);
    gHook = std::move(hook);
    return previous;
}

ScopedMessageBoxHook::ScopedMessageBoxHook(MessageBoxHook hook)
    : previous_(SetMessageBoxHook(std::move(hook))) {}

// This puts back the hook that was current at construction, so scopes must end in the reverse
// order they began, or an outer hook is lost.
ScopedMessageBoxHook::~ScopedMessageBoxHook() {
    SetMessageBoxHook(std::move(previous_));
}

}  // namespace platform
