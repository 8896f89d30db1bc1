// What the player sets on its application object before any window exists: its name, its skin, and
// its dialogs' coming to the front.
#pragma once

class QApplication;

namespace player {

// Names the application, gives every widget the skin and raises every dialog as it is shown. The name
// is not set as a display name: Qt would append that to every window's title, and each window carries
// its own caption.
void SetUpApplication(QApplication& app);

}  // namespace player
