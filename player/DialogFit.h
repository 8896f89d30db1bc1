// Keeps a dialog of fixed design size on the screen it opens on. A small screen, or a large scale
// factor, can leave less room than the design takes: the dialog then takes the room there is, frame
// included, and its content scrolls, so that no button lies off the screen. Where the design fits,
// nothing changes.
#pragma once

class QWidget;

namespace player {

// Before the dialog maps, and again after a dialog sizes itself anew; a dialog laid out by a layout is
// left to the layout.
void FitDialogToScreen(QWidget& dialog);

}  // namespace player
