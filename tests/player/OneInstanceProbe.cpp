// A player start reduced to its single-instance step, for the tests.
//   probe hold <marker>     settles first or later, writes "first" or "later" to <marker>, then, as the
//                           first instance, serves later starts until killed
//   probe hold-late <marker> <seconds>
//                           as hold, but the first instance serves only after the given seconds, running
//   probe send [args...]    hands the arguments over; exit 0 when this start is to end, 2 when it became
//                           the first instance itself, 3 when neither
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "player/Myoneinstance.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n"
           "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    if (argc < 2) {
        return 64;
    }
    // As given, byte for byte, as the program hands them over.
    const std::string mode = argv[1];
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    if (mode == "hold" && arguments.size() == 1) {
        const std::string& marker = arguments[0];
        player::MyOneInstance instance(std::vector<std::string>{});
        std::ofstream(marker) << (instance.IsFirstInstance() ? "first" : "later");
        return instance.IsFirstInstance() ? app.exec() : 1;
    }
    if (mode == "hold-late" && arguments.size() == 2) {
        player::MyOneInstance instance(std::vector<std::string>{});
        std::ofstream(arguments[0]) << (instance.IsFirstInstance() ? "first" : "later");
        std::this_thread::sleep_for(std::chrono::seconds(std::stoi(arguments[1])));
        return instance.IsFirstInstance() ? app.exec() : 1;
    }
    if (mode == "send") {
        player::MyOneInstance instance(arguments);
        if (instance.TerminateRequested()) {
            return 0;
        }
        return instance.IsFirstInstance() ? 2 : 3;
    }
    return 64;
}
