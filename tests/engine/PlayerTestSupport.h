// Helpers of the player and decoder tests: the clips they need beyond the shared ones, bounded waits that
// pump the main thread's synchronised calls, the engine log, and a silent TCP server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/FFBaseComponent.h"
#include "engine/load/FFLog.h"

class TBitmap;
class TCustomPlayer;
class TFFPlayer;

namespace playertest {

// 0 video (MPEG-4, every frame a key frame, 160x120, 25 fps, 10 s), 1 audio 440 Hz, 2 text subtitles,
// 3 audio 880 Hz, in Matroska.
std::filesystem::path TwoAudioSubtitleClip();

// 1 s, 320x180 at 25 fps, in MP4: four coloured quarters, red and green above, blue and yellow below.
// The track's display matrix holds a, b, c and d (whole numbers: 1, 0 or -1), which take a decoded pixel
// (p, q) to (a*p + c*q, b*p + d*q) on the screen. The file is named AName in the fixture folder.
std::filesystem::path TurnedQuartersClip(const std::string& AName, int a, int b, int c, int d);

// Pumps the main thread's pending calls until done() holds or timeoutMs passes; returns done(). The default
// only guards against a hang: a loaded machine may take many seconds for what usually takes one.
bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMs = 60000);
// WaitUntil for something a player is to do or report: a wait that runs out fails naming what never came
// (`what`) and the player's last error, rather than a bare false.
::testing::AssertionResult WaitForReport(const TCustomPlayer& player, const std::string& what,
                                         const std::function<bool()>& done, unsigned timeoutMs = 60000);

// The threads of this process.
int ThreadCount();

// Whether two 0xRRGGBB colours differ by at most ATolerance in each channel (decoding and colour
// conversion move them a little).
bool ColourNear(uint32_t AColour, uint32_t AExpected, int ATolerance);

// The 0xRRGGBB colours at the middle of each quarter of a picture.
struct Quarters {
    uint32_t TopLeft;
    uint32_t TopRight;
    uint32_t BottomLeft;
    uint32_t BottomRight;
};
// The quarters of a picture of width x height whose pixels pixel(x, y) reads.
Quarters ReadQuarters(int width, int height, const std::function<uint32_t(int, int)>& pixel);
// The quarters of a 24- or 32-bit bitmap.
Quarters BitmapQuarters(const TBitmap& bitmap);
// Whether each quarter is within tolerance of the expected one in each channel; the failure names all four.
::testing::AssertionResult QuartersNear(const Quarters& shown, const Quarters& expected, int tolerance);

// A hang inside a handler cannot be bounded by the test's own waits (they are further down the same
// stack), so a watchdog ends the process with a message instead.
class Watchdog {
public:
    explicit Watchdog(const char* AWhat, unsigned ASeconds = 120);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(unsigned ASeconds);

    const char* fWhat;
    std::mutex fLock;
    std::condition_variable fChanged;
    bool fDone = false;
    std::thread fThread;
};

// Collects the engine logger's lines for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool Contains(const std::string& AText) const;
    int Count(const std::string& AText) const;
    std::string All() const;

private:
    mutable std::mutex fLock;
    std::vector<std::string> fLines;
};

// Records what a player reports to its owner: each position with the time at which it arrived (the
// engine's GetSystemTime, seconds), and each state. Attach sets the player's OnPosition and OnState.
class ReportLog {
public:
    struct TimedPosition {
        double arrived;
        int64_t position;
    };
    void Attach(TCustomPlayer& player);
    void Clear();
    std::vector<int64_t> Positions() const;
    std::vector<TimedPosition> TimedPositions() const;
    std::vector<TPlayState> States() const;
    int Count(TPlayState state) const;
    // The index of the first position at or past from, -1 when none came.
    int FirstPositionFrom(int64_t from) const;
    // What came, for a failure's message.
    std::string Text() const;

private:
    mutable std::mutex lock_;
    std::vector<TimedPosition> positions_;
    std::vector<TPlayState> states_;
};

// A player with the libraries loaded, whose reports are recorded.
class ReportingPlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TFFPlayer> player;
    ReportLog reports;
};

// A player with the libraries loaded that draws through the x11 driver into the window it is opened in,
// and opens no sound device; stopped at the test's end.
class WindowPlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<TFFPlayer> player;
};

// A TCP server on 127.0.0.1 (port 0) that accepts connections and never sends a byte.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    int Port() const { return fPort; }
    int Accepted() const { return fAccepted; }

private:
    int fListen = -1;
    int fPort = 0;
    std::atomic<bool> fStop{false};
    std::atomic<int> fAccepted{0};
    std::vector<int> fClients;
    std::thread fThread;
};

}  // namespace playertest
