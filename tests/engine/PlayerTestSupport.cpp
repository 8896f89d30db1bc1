/*
 * Test helpers for the player tests. They build fixture clips, including one whose MP4 track
 * matrix is rewritten in place. They sample picture colours at the centres of the four quarters,
 * wait with a time limit while pumping main-thread calls, and abort the process from a watchdog
 * thread when a handler hangs. LogCapture and ReportLog take engine log lines and player reports
 * from engine threads into vectors under their own mutex, and readers get copies. The test
 * fixtures build a TFFPlayer with its libraries loaded. SilentServer accepts loopback TCP
 * connections on a background thread and never writes to them.
 */
#include "tests/engine/PlayerTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/base/Bitmap.h"
#include "engine/base/Myutils.h"
#include "engine/play/Clock.h"
#include "engine/play/FFPlay.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/Fixtures.h"

namespace playertest {

int ThreadCount() {
    int count = 0;
    // On Linux, /proc/self/task has one entry per thread. The iterator throws a filesystem_error
    // if that directory cannot be read.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

bool ColourNear(uint32_t AColour, uint32_t AExpected, int ATolerance) {
    // Only the three low bytes are compared, so a top byte such as alpha is ignored. Example:
    // 0xFF0000 against 0xF80808 with tolerance 8 gives differences 7, 8 and 8, which is near.
    for (int shift : {0, 8, 16}) {
        const int a = static_cast<int>(AColour >> shift & 0xFF);
        const int b = static_cast<int>(AExpected >> shift & 0xFF);
        if (std::abs(a - b) > ATolerance) {
            return false;
        }
    }
    return true;
}

Quarters ReadQuarters(int width, int height, const std::function<uint32_t(int, int)>& pixel) {
    // For 320x180 the samples are (80,45), (240,45), (80,135) and (240,135), the centres of the
    // four quarters.
    const int left = width / 4;
    const int right = width * 3 / 4;
    const int top = height / 4;
    const int bottom = height * 3 / 4;
    return {pixel(left, top), pixel(right, top), pixel(left, bottom), pixel(right, bottom)};
}

Quarters BitmapQuarters(const TBitmap& bitmap) {
    // A 24-bit format gives 3 bytes per pixel and a 32-bit one gives 4. The pixel bytes are read
    // in B, G, R order and packed as 0xRRGGBB.
    const int bytes = PixelFormatBits(bitmap.PixelFormat()) / 8;
    return ReadQuarters(bitmap.Width(), bitmap.Height(), [&](int x, int y) {
        const uint8_t* p = bitmap.ScanLine(y) + static_cast<ptrdiff_t>(x) * bytes;
        return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];  // B, G, R
    });
}

::testing::AssertionResult QuartersNear(const Quarters& shown, const Quarters& expected, int tolerance) {
    const uint32_t seen[] = {shown.TopLeft, shown.TopRight, shown.BottomLeft, shown.BottomRight};
    const uint32_t wanted[] = {expected.TopLeft, expected.TopRight, expected.BottomLeft, expected.BottomRight};
    for (int i = 0; i < 4; ++i) {
        // The loop stops at the first quarter out of tolerance, but the message prints all eight
        // colours.
        if (!ColourNear(seen[i], wanted[i], tolerance)) {
            char text[160];
            std::snprintf(text, sizeof(text), "quarters %06x %06x / %06x %06x, expected %06x %06x / %06x %06x",
                          seen[0], seen[1], seen[2], seen[3], wanted[0], wanted[1], wanted[2], wanted[3]);
            return ::testing::AssertionFailure() << text;
        }
    }
    return ::testing::AssertionSuccess();
}

// fThread is declared after fWhat, fLock, fChanged and fDone, so those are initialised before the
// thread starts using them.
Watchdog::Watchdog(const char* AWhat, unsigned ASeconds) : fWhat(AWhat), fThread([this, ASeconds] { Watch(ASeconds); }) {}

Watchdog::~Watchdog() {
    {
        // fDone is set under the lock, so the watcher cannot miss it between checking its
        // predicate and going to sleep.
        std::lock_guard lock(fLock);
        fDone = true;
    }
    fChanged.notify_all();
    fThread.join();
}

void Watchdog::Watch(unsigned ASeconds) {
    std::unique_lock lock(fLock);
    // With a predicate, wait_for returns false only when time ran out and fDone is still false.
    // Spurious wakeups just recheck.
    if (!fChanged.wait_for(lock, std::chrono::seconds(ASeconds), [this] { return fDone; })) {
        std::fprintf(stderr, "hang: %s\n", fWhat);
        std::abort();
    }
}

std::filesystem::path TwoAudioSubtitleClip() {
    // This call is made only for its side effect, the no_streams.srt file. Its returned path is
    // ignored.
    testsupport::MakeClip(testsupport::Clip::NoStreams);  // leaves its subtitle text beside it
    const std::string srt = (testsupport::FixtureDir() / "no_streams.srt").string();
    // Inputs are 0 testsrc, 1 the 440 Hz sine, 2 the srt file and 3 the 880 Hz sine. The -map
    // order fixes the output streams as video, audio, subtitle, audio, and -g 1 makes every frame
    // a key frame.
    return testsupport::MakeFixture("h8_two_audio_subtitle.mkv",
                                    {"-f",   "lavfi",
                                     "-i",   "testsrc=size=160x120:rate=25:duration=10",
                                     "-f",   "lavfi",
                                     "-i",   "sine=frequency=440:sample_rate=44100:duration=10",
                                     "-i",   srt,
                                     "-f",   "lavfi",
                                     "-i",   "sine=frequency=880:sample_rate=44100:duration=10",
                                     "-map", "0:v",
                                     "-map", "1:a",
                                     "-map", "2:s",
                                     "-map", "3:a",
                                     "-c:v", "mpeg4",
                                     "-g",   "1",
                                     "-q:v", "8",
                                     "-c:a", "aac",
                                     "-c:s", "srt",
                                     "{out}"});
}

namespace {

// The matrix of a track header box ("tkhd") starts after the box header, version and flags, the times,
// track id and duration (32-bit in version 0, some 64-bit in version 1), and layer, group and volume.
size_t TrackMatrixOffset(const std::string& ABytes) {
    const size_t box = ABytes.find("tkhd");
    // find takes the first "tkhd" bytes anywhere in the file. A match before offset 4 is rejected
    // because the box's size field must precede it.
    if (box == std::string::npos || box < 4) {
        throw std::runtime_error("no track header in the clip");
    }
    const bool version1 = ABytes.at(box + 4) == 1;
    // Version 0 has 20 bytes of creation time, modification time, track id, reserved and duration;
    // version 1 has 32 because three of them are 64-bit. Add 16 for reserved, layer, group, volume
    // and reserved. So version 0 gives box + 44.
    return box + 4 + 4 + (version1 ? 32 : 20) + 16;
}

void PutBigEndian32(std::string& ABytes, size_t AOffset, int32_t AValue) {
    // Converting to unsigned makes the shifts of negative values well defined. For example, -65536
    // is written as FF FF 00 00, most significant byte first.
    const auto value = static_cast<uint32_t>(AValue);
    for (int i = 0; i < 4; ++i) {
        ABytes.at(AOffset + i) = static_cast<char>(value >> (24 - 8 * i));
    }
}

}  // namespace

std::filesystem::path TurnedQuartersClip(const std::string& AName, int a, int b, int c, int d) {
    const std::filesystem::path base = testsupport::MakeFixture(
        "upright_quarters_320x180.mp4",
        {"-f", "lavfi", "-i",
         "color=red:s=160x90:r=25:d=1[a];color=lime:s=160x90:r=25:d=1[b];"
         "color=blue:s=160x90:r=25:d=1[c];color=yellow:s=160x90:r=25:d=1[d];"
         "[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack,format=yuv420p[out0]",
         "-c:v", "mpeg4", "-q:v", "2", "{out}"});
    const std::filesystem::path target = testsupport::FixtureDir() / AName;
    // An existing file of that name is returned unchanged, even if it was made with other a, b, c,
    // d values.
    if (std::filesystem::exists(target)) {
        return target;
    }
    std::ifstream in(base, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The matrix holds nine 32-bit values: a, b, u, c, d, v, x, y, w. Hence a is at 0, b at 4, c
    // at 12 and d at 16, and the other values keep their encoded contents.
    const size_t matrix = TrackMatrixOffset(bytes);
    const int32_t one = 1 << 16;  // 16.16 fixed point
    PutBigEndian32(bytes, matrix + 0, a * one);
    PutBigEndian32(bytes, matrix + 4, b * one);
    PutBigEndian32(bytes, matrix + 12, c * one);
    PutBigEndian32(bytes, matrix + 16, d * one);
    // Written aside and moved into place, so that test processes running at once never read half a file.
    const std::filesystem::path temporary = target.string() + ".part" + std::to_string(getpid());
    std::ofstream(temporary, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::rename(temporary, target);
    return target;
}

bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // done() is checked once more past the deadline, so a condition met during the last
            // sleep still counts.
            return done();
        }
        // Runs the calls queued for the main thread; handlers waiting on it would otherwise never
        // run while a test waits.
        MyProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

::testing::AssertionResult WaitForReport(const TCustomPlayer& player, const std::string& what,
                                         const std::function<bool()>& done, unsigned timeoutMs) {
    if (WaitUntil(done, timeoutMs)) {
        return ::testing::AssertionSuccess();
    }
    // The player's last error is read only after the wait has failed, for the message.
    const std::string error = player.LastErrMsg();
    return ::testing::AssertionFailure() << what << " never came within " << timeoutMs
                                         << " ms; the engine's last error: "
                                         << (error.empty() ? "none" : "\"" + error + "\"");
}

LogCapture::LogCapture() {
    FFLogger().SetTriggerEventInMainThread(false);
    // The handler captures this and may run off the test's thread, so lines are appended under
    // fLock.
    FFLogger().SetOnLog([this](TObject*, int, TLogLevel, const std::string& AMsg) {
        std::lock_guard lock(fLock);
        fLines.push_back(AMsg);
    });
}

LogCapture::~LogCapture() {
    // The handler is cleared before fLines is destroyed, because the handler refers to this
    // object.
    FFLogger().SetOnLog(nullptr);
}

bool LogCapture::Contains(const std::string& AText) const {
    std::lock_guard lock(fLock);
    for (const std::string& line : fLines) {
        if (line.find(AText) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int LogCapture::Count(const std::string& AText) const {
    std::lock_guard lock(fLock);
    int count = 0;
    for (const std::string& line : fLines) {
        // Counts lines that contain the text, not occurrences: a line with two matches counts
        // once.
        count += line.find(AText) != std::string::npos ? 1 : 0;
    }
    return count;
}

std::string LogCapture::All() const {
    std::lock_guard lock(fLock);
    std::string all;
    for (const std::string& line : fLines) {
        all += line + "\n";
    }
    return all;
}

void ReportLog::Attach(TCustomPlayer& player) {
    // Replaces any handlers the player had. The arrival time is read before locking, so waiting
    // for the lock does not add to it.
    player.OnPosition = [this](TObject*, const int64_t& position) {
        const double now = GetSystemTime();
        std::lock_guard lock(lock_);
        positions_.push_back({now, position});
    };
    player.OnState = [this](TObject*, TPlayState state) {
        std::lock_guard lock(lock_);
        states_.push_back(state);
    };
}

void ReportLog::Clear() {
    std::lock_guard lock(lock_);
    positions_.clear();
    states_.clear();
}

std::vector<int64_t> ReportLog::Positions() const {
    std::lock_guard lock(lock_);
    std::vector<int64_t> positions;
    for (const TimedPosition& p : positions_) {
        positions.push_back(p.position);
    }
    return positions;
}

std::vector<ReportLog::TimedPosition> ReportLog::TimedPositions() const {
    std::lock_guard lock(lock_);
    // Returns a copy, so callers can inspect it while the player keeps reporting.
    return positions_;
}

std::vector<TPlayState> ReportLog::States() const {
    std::lock_guard lock(lock_);
    return states_;
}

int ReportLog::Count(TPlayState state) const {
    std::lock_guard lock(lock_);
    return static_cast<int>(std::count(states_.begin(), states_.end(), state));
}

// The index is in arrival order, not position order. An empty log also gives -1.
int ReportLog::FirstPositionFrom(int64_t from) const {
    std::lock_guard lock(lock_);
    for (size_t i = 0; i < positions_.size(); ++i) {
        if (positions_[i].position >= from) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string ReportLog::Text() const {
    // Positions() and States() lock separately, so the two lists may come from slightly different
    // moments.
    return "positions " + ::testing::PrintToString(Positions()) + ", states " + ::testing::PrintToString(States());
}

void ReportingPlayerTest::SetUp() {
    enginetest::LoadPlayerLibraries();
    player = std::make_unique<TFFPlayer>();
    // A failed ASSERT returns from SetUp, so reports are never attached and gtest skips the test
    // body.
    ASSERT_TRUE(player->LoadAVLib("")) << player->LastErrMsg();
    reports.Attach(*player);
}

void ReportingPlayerTest::TearDown() {
    // reports is declared after player and so is destroyed first. Resetting player here keeps its
    // handlers from reaching a destroyed ReportLog.
    player.reset();
}

void WindowPlayerTest::SetUp() {
    enginetest::LoadPlayerLibraries();
    player = std::make_unique<TFFPlayer>();
    ASSERT_TRUE(player->LoadAVLib("")) << player->LastErrMsg();
    player->SetVideoDriver(vdDirectDraw);
    player->SetDisableAudio(true);
}

void WindowPlayerTest::TearDown() {
    if (player) {
        // Playback is stopped before the player is destroyed.
        player->Stop(true);
    }
    player.reset();
}

SilentServer::SilentServer() {
    fListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    // The checks short-circuit: bind is not tried if socket failed, and getsockname runs only
    // after listen succeeded.
    if (fListen < 0 || bind(fListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fListen, 4) != 0 || getsockname(fListen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("SilentServer: cannot listen on 127.0.0.1");
    }
    fPort = ntohs(addr.sin_port);
    fThread = std::thread([this] {
        while (!fStop) {
            pollfd p{fListen, POLLIN, 0};
            // The 50 ms timeout bounds how long the loop takes to notice fStop.
            if (poll(&p, 1, 50) > 0) {
                const int client = accept(fListen, nullptr, nullptr);
                if (client >= 0) {
                    // Only this thread touches fClients until the destructor joins it.
                    fClients.push_back(client);  // held open, never written to
                    ++fAccepted;
                }
            }
        }
    });
}

SilentServer::~SilentServer() {
    // The thread is stopped and joined before any descriptor is closed, so it never polls or
    // accepts on a closed socket.
    fStop = true;
    fThread.join();
    for (int client : fClients) {
        close(client);
    }
    close(fListen);
}

}  // namespace playertest
