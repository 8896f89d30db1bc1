// The codec libraries loaded on a thread of their own while the window starts: what the early open uses
// comes first, the rest only once the toolkit has loaded its own plugins, and a wait for the thread's end
// finds every library in, whether or not the toolkit said it had started.
#include "player/CodecPreload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/load/FFLoad.h"
#include "tests/support/Fixtures.h"

namespace {

// A hang guard, not a measure: the loads take well under a second on an idle machine.
constexpr auto kHangGuard = std::chrono::seconds(120);

// The system's codec libraries, as the program loads them when it has no folder of its own.
const char* const kNoOwnFolder = "/nonexistent-codec-folder";

TEST(CodecPreloadTest, LibrariesTheEarlyOpenDoesNotUseWaitForTheToolkit) {
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();
    player::CodecPreload preload(kNoOwnFolder, clip);
    preload.FileMayOpen();
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (!preload.WaitsForToolkit() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(preload.WaitsForToolkit());
    for (const TLibrary library : {avUtil, swResample, avCodec, avFormat}) {
        EXPECT_TRUE(FFLoader().Loaded(library)) << library;
    }
    // Each of these would hold the system's loader while the toolkit loads its platform plugin.
    for (const TLibrary library : {swScale, avFilter, libSoundTouch}) {
        EXPECT_FALSE(FFLoader().Loaded(library)) << library;
    }

    preload.ToolkitStarted();
    const std::unique_ptr<TEarlyOpen> early = preload.TakeEarlyOpen();
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->FileName(), clip);
    EXPECT_TRUE(FFLoader().Loaded(CPlayerLibraries));
    EXPECT_TRUE(FFLoader().Loaded(libSoundTouch));
}

// A start that ends before its toolkit has started (a failure, a later start that hands over) still
// joins the thread, which then loads the rest instead of waiting for ever.
TEST(CodecPreloadTest, AWaitWithoutTheToolkitLoadsEverything) {
    player::CodecPreload preload(kNoOwnFolder);
    preload.Wait();
    EXPECT_FALSE(preload.WaitsForToolkit());
    EXPECT_TRUE(FFLoader().Loaded(CPlayerLibraries));
    EXPECT_TRUE(FFLoader().Loaded(libSoundTouch));
    EXPECT_EQ(preload.TakeEarlyOpen(), nullptr);
}

// Whether this process holds the file open.
bool HoldsFile(const std::string& file) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        if (std::filesystem::equivalent(std::filesystem::read_symlink(entry.path(), ec), file, ec)) {
            return true;
        }
    }
    return false;
}

// Until the start is known to play its own file (a later start hands it over) the file is not opened. A
// start that ends before its window (a later start that handed its file over, a display that cannot be
// reached) stops the thread where it is: it loads nothing more and opens nothing.
TEST(CodecPreloadTest, AnAbandonedStartLoadsNothingMore) {
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();
    player::CodecPreload preload(kNoOwnFolder, clip);
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (!preload.WaitsForTheFile() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(preload.WaitsForTheFile());
    EXPECT_FALSE(HoldsFile(clip));

    preload.Abandon();
    EXPECT_FALSE(preload.WaitsForTheFile());
    EXPECT_FALSE(HoldsFile(clip));
    for (const TLibrary library : {swScale, avFilter, libSoundTouch}) {
        EXPECT_FALSE(FFLoader().Loaded(library)) << library;
    }
    EXPECT_EQ(preload.TakeEarlyOpen(), nullptr);
}

}  // namespace
