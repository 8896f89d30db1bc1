// Brings every dialog of the application to the front as it is shown. A window manager stacks a new
// dialog above its parent and gives it the focus; without one, the X server maps a window where it
// already stood in the stack, so a dialog whose native window was made before its parent was last raised
// would open hidden under that parent, which the dialog then blocks.
#pragma once

#include <QObject>

class QApplication;
class QWidget;

namespace player {

class DialogRaiser : public QObject {
    Q_OBJECT
public:
    explicit DialogRaiser(QObject* parent = nullptr) : QObject(parent) {}

    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Installs one raiser on the application, which owns it; a second call changes nothing.
void InstallDialogRaiser(QApplication& app);

// Brings the window to the front, and the modal dialog that runs, if any, back above it: without a
// window manager, a window raised over the dialog that blocks it would look hung.
void BringToFrontUnderModalDialog(QWidget* window);

}  // namespace player
