// Loads the codec libraries, SoundTouch and SDL on a thread of its own while the program's window starts,
// so that the first file does not wait for them: the process-wide loader keeps the codec set loaded, and
// SDL's code stays mapped after its handle is freed, which makes the player's own loads quick. Once the
// codec libraries are in, the file the program was started on is opened and probed early, for the
// player to take, and the font configuration is read for the window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/play/EarlyOpen.h"

namespace player {

class CodecPreload {
public:
    // codecFolder: the codec folder, as the player loads from it. AFileName: the file to open early; none
    // when empty or not a regular file.
    // start: where the file will be started (microseconds), as the early open seeks it.
    explicit CodecPreload(std::string codecFolder, std::string AFileName = {},
                          std::optional<int64_t> start = std::nullopt);
    ~CodecPreload();
    CodecPreload(const CodecPreload&) = delete;
    CodecPreload& operator=(const CodecPreload&) = delete;

    // This start plays its file (it is the first instance): the file may be opened early. Until then the
    // thread loads only what the early open uses.
    void FileMayOpen();
    // The thread has loaded what the early open uses and waits for FileMayOpen.
    bool WaitsForTheFile();
    // The toolkit has loaded its own plugins (and the file may be opened): the libraries the early open
    // does not use are loaded from now on. Until then the thread leaves the system's loader, whose lock
    // every load holds throughout, to the toolkit's start (its platform plugin and the libraries behind
    // it), and the cores to its work.
    void ToolkitStarted();
    // The thread has loaded what the early open uses and waits for ToolkitStarted.
    bool WaitsForToolkit();
    // Returns once the loading has ended; the process-wide loader is the caller's again. Call it before
    // anything else touches the loader. Lets the rest of the loading go on first if ToolkitStarted was
    // not called.
    void Wait();
    // After Wait: the early open of the file, for the player; null when none was started (or taken).
    std::unique_ptr<TEarlyOpen> TakeEarlyOpen();
    // For a start that ends before its window (a later start that handed its file over, a display that
    // cannot be reached): the thread stops at its next step, the early open is cancelled, and this
    // returns once the thread has ended. What is not loaded by then stays unloaded.
    void Abandon();

private:
    void Run(const std::string& codecFolder, const std::string& AFileName, std::optional<int64_t> start);
    // A point the thread waits at until the program lets it on.
    struct Gate {
        bool open = false;     // guarded by gateLock_
        bool waiting = false;  // likewise
    };
    void WaitAt(Gate& gate);
    bool WaitsAt(const Gate& gate);

    std::mutex gateLock_;
    std::condition_variable gateOpened_;
    Gate fileGate_;     // FileMayOpen
    Gate toolkitGate_;  // ToolkitStarted
    std::atomic<bool> abandoned_ = false;

    std::unique_ptr<TEarlyOpen> earlyOpen_;  // set by the thread, read after it was joined
    std::thread thread_;
};

}  // namespace player
