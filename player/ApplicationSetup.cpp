/*
 * Sets the application's name, then applies the skin and installs the dialog raiser on it.
 */
#include "player/ApplicationSetup.h"

#include <QApplication>

#include "player/DialogRaiser.h"
#include "player/Skin.h"

namespace player {

void SetUpApplication(QApplication& app) {
    QApplication::setApplicationName(QStringLiteral("Strevio"));
    ApplySkin(app);
    InstallDialogRaiser(app);
}

}  // namespace player
