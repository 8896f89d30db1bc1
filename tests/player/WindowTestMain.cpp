// main() of the window tests: the video panel is embedded the way the program embeds it, so Qt runs on
// the X server (Xvfb in the test run, or a private one when none is named).
#include <gtest/gtest.h>
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <X11/Xlib.h>

#include "tests/support/TestEnv.h"

// Leaks inside system libraries: the desktop bus that Qt's X11 platform loads, and a graphics context
// that the SDL library's X11 output creates and never frees.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n"
           "leak:XCreateGC\n";
}

namespace {

// Qt aborts when its X server refuses the connection (one that serves many tests at once may have no
// room for another client): said here instead, and the tests fail.
bool XServerAccepts() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || std::string_view(platform) != "xcb") {
        return true;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "the X server %s refused the connection (too many clients?)\n",
                     name != nullptr ? name : "(none)");
        return false;
    }
    XCloseDisplay(display);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const testsupport::TestProcessEnvironment environment(testsupport::QtOutput::XServer);
    XInitThreads();
    if (!XServerAccepts()) {
        return 1;
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
