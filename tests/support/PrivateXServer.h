// An X server of a test's own (Xvfb), a child of the test process that the test can end at any moment,
// as a log-out ends the display of the programs on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class PrivateXServer {
public:
    // Starts Xvfb with the given screens ("1280x1024x24" each) and the extra options; Started() tells
    // whether it accepts connections.
    explicit PrivateXServer(const std::vector<std::string>& screens = {"1280x1024x24"},
                            const std::vector<std::string>& options = {});
    // Ends the server when it still runs.
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool Started() const { return !display_.empty(); }
    // ":N", for DISPLAY.
    const std::string& Display() const { return display_; }
    // Ends the server at once and waits for it: its clients lose their connection.
    void Kill();

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace testsupport
