// The player's application-wide keys: a filter that sees every key press of the application, whatever
// window or control has the focus (also in modal dialogs), and posts the key's message to the main window.
#pragma once

class QWidget;

namespace player {

// The main window's messages that the keys post (its other private messages are in FormMainSrc.h).
inline constexpr unsigned WM_LEAVE_FULL_SCREEN = 2028;   // ESC: leave full screen
inline constexpr unsigned WM_TOGGLE_FULL_SCREEN = 2029;  // F11: toggle full screen

// Installs the filter once per application, posting to mainWindow. Auto-repeats are ignored and the keys
// are not swallowed. The filter is never removed; a main window made after the first one was gone takes
// the keys over.
void InstallKeyboardHook(QWidget* mainWindow);
// True once the filter is installed.
bool KeyboardHookInstalled();

}  // namespace player
