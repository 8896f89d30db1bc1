/*
 * Tests the engine logger FFLogger: level conversions and parsing, the skip fast path, level
 * filtering, the rule of one owned instance, log file lines, and the av_log hook that assembles
 * split lines per thread, folds repeats and can deliver on the main thread. LogCollector installs
 * a handler that records each delivery under a mutex and removes the handler when it is destroyed,
 * so tests leave the shared logger without one. Tests that change the level, flags or file set
 * them back to llInfo, 1 or the empty name at their end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

// One delivery, with the arguments the handler was called with.
struct TLine {
    TObject* Sender;
    int ThreadId;
    TLogLevel Level;
    std::string Text;
};

// Collects what the logger delivers, directly on the logging thread.
class LogCollector {
public:
    LogCollector() {
        // Delivery on the logging thread puts each line in the vector before Log or av_log
        // returns.
        FFLogger().SetTriggerEventInMainThread(false);
        FFLogger().SetOnLog([this](TObject* ASender, int AThread, TLogLevel ALevel, const std::string& AMsg) {
            // The lock is needed because lines logged on worker threads reach the same handler.
            std::lock_guard guard(lock);
            lines.push_back({ASender, AThread, ALevel, AMsg});
        });
    }
    // Removing the handler lets the logger skip again when no file is set.
    ~LogCollector() { FFLogger().SetOnLog(nullptr); }
    // Copies under the lock, so the caller gets a stable snapshot while other threads may still
    // log.
    std::vector<std::string> Texts() {
        std::lock_guard guard(lock);
        std::vector<std::string> texts;
        for (const TLine& line : lines) {
            texts.push_back(line.Text);
        }
        return texts;
    }

    std::mutex lock;
    std::vector<TLine> lines;
};

}  // namespace

TEST(FFLog, LevelConversions) {
    // Values at or below -8 are quiet, -7 up to 7 are panic, 31 is still warning, 32 is info and
    // anything above the top band is debug.
    EXPECT_EQ(IntToLogLevel(-8), llQuiet);
    EXPECT_EQ(IntToLogLevel(-100), llQuiet);
    EXPECT_EQ(IntToLogLevel(-7), llPanic);
    EXPECT_EQ(IntToLogLevel(0), llPanic);
    EXPECT_EQ(IntToLogLevel(7), llPanic);
    EXPECT_EQ(IntToLogLevel(31), llWarning);
    EXPECT_EQ(IntToLogLevel(32), llInfo);
    EXPECT_EQ(IntToLogLevel(100), llDebug);
    EXPECT_EQ(LogLevelToInt(llVerbose), 40);
    EXPECT_EQ(LogLevelToInt(llQuiet), -8);
    EXPECT_STREQ(LogLevelName(llWarning), "Warning");
}

TEST(FFLog, SkipsAllWorkWithoutHandlerOrFile) {
    // No handler and no file: Log returns before formatting anything.
    EXPECT_TRUE(FFLogger().Skipping());
    {
        LogCollector collector;
        EXPECT_FALSE(FFLogger().Skipping());
        FFLogger().SetActive(false);
        // Deactivating skips too, even with a handler installed.
        EXPECT_TRUE(FFLogger().Skipping());
        FFLogger().Log(nullptr, llError, "dropped");
        FFLogger().SetActive(true);
        EXPECT_TRUE(collector.Texts().empty());
    }
    EXPECT_TRUE(FFLogger().Skipping());
}

TEST(FFLog, LevelFiltersTheEngineMessages) {
    LogCollector collector;
    TObject sender;
    // The default level is Info, so this Debug line is dropped.
    FFLogger().Log(&sender, llDebug, "too detailed");
    FFLogger().Log(&sender, llWarning, "value %d of %s", 7, "x");
    FFLogger().SetLogLevel(llDebug);
    FFLogger().Log(&sender, llDebug, "now %s", "shown");
    FFLogger().SetLogLevel(llInfo);
    ASSERT_EQ(collector.lines.size(), 2u);
    EXPECT_EQ(collector.lines[0].Text, "value 7 of x");
    EXPECT_EQ(collector.lines[0].Sender, &sender);
    EXPECT_EQ(collector.lines[0].Level, llWarning);
    // ThreadId is the kernel thread id from gettid, not a std::thread::id.
    EXPECT_EQ(collector.lines[0].ThreadId, static_cast<int>(gettid()));
    EXPECT_EQ(collector.lines[1].Text, "now shown");
}

TEST(FFLog, OnlyOneOwnedLogger) {
    TFFLogger& automatic = FFLogger();
    // FFLogger() builds an instance on demand when none was constructed.
    EXPECT_TRUE(automatic.AutoCreated());
    {
        TFFLogger owned;
        // A constructed logger becomes the instance FFLogger() returns while it lives; after it
        // ends, an automatic one is returned again.
        EXPECT_EQ(&FFLogger(), &owned);
        EXPECT_FALSE(owned.AutoCreated());
        try {
            TFFLogger second;
            ADD_FAILURE() << "a second logger must be refused";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Allow creating only one instance of TFFLogger.");
        }
    }
    EXPECT_TRUE(FFLogger().AutoCreated());
}

TEST(FFLog, OptLogLevelTakesNamesAndNumbers) {
    // Names are matched without regard to case and numbers go through IntToLogLevel, so "16" gives
    // llError; trailing junk such as "12abc" throws.
    FFLogger().OptLogLevel("VERBOSE");
    EXPECT_EQ(FFLogger().LogLevel(), llVerbose);
    FFLogger().OptLogLevel("16");
    EXPECT_EQ(FFLogger().LogLevel(), llError);
    FFLogger().OptLogLevel("-8");
    EXPECT_EQ(FFLogger().LogLevel(), llQuiet);
    EXPECT_THROW(FFLogger().OptLogLevel("loud"), std::invalid_argument);
    EXPECT_THROW(FFLogger().OptLogLevel("12abc"), std::invalid_argument);
    FFLogger().OptLogLevel("info");
    EXPECT_EQ(FFLogger().LogLevel(), llInfo);
}

TEST(FFLog, FileLinesCarryTimeThreadLevelAndText) {
    testsupport::TempDir dir;
    const std::string file = (dir / "engine.log").string();
    FFLogger().SetLogFile(file);
    FFLogger().SetLogToFile(true);
    // A file being written is enough to stop skipping, even without a handler.
    EXPECT_FALSE(FFLogger().Skipping());
    FFLogger().Log(nullptr, llInfo, "first");
    FFLogger().Log(nullptr, llError, "second");
    const std::string content = testsupport::ReadFile(file);
    const std::regex line(R"(\d\d:\d\d:\d\d \d\d\d \[[0-9A-F]{8}\] (Info: first|Error: second)\r\n)");
    // Each line is hh:mm:ss, milliseconds, the thread id in 8 uppercase hex digits, the level
    // name, the text and CRLF.
    const std::regex whole(R"((\d\d:\d\d:\d\d \d\d\d \[[0-9A-F]{8}\] \w+: \w+\r\n){2})");
    EXPECT_TRUE(std::regex_match(content, whole)) << content;
    EXPECT_NE(content.find(Format("[%.8X] Info: first\r\n", static_cast<unsigned>(gettid()))),
              std::string::npos);

    // Clearing an open file truncates it, and later lines are appended from the start.
    FFLogger().ClearLogFile();
    EXPECT_EQ(testsupport::ReadFile(file), "");
    FFLogger().Log(nullptr, llInfo, "after clear");
    EXPECT_NE(testsupport::ReadFile(file).find("Info: after clear\r\n"), std::string::npos);

    // Changing the file closes the open one; clearing a closed file deletes it.
    FFLogger().SetLogToFile(false);
    FFLogger().ClearLogFile();
    EXPECT_FALSE(std::filesystem::exists(file));
    FFLogger().SetLogFile("");
    EXPECT_TRUE(FFLogger().Skipping());
}

TEST(FFLog, UnwritableLogFileDoesNotBreakTheCaller) {
    FFLogger().SetLogFile("/nonexistent-folder/engine.log");
    FFLogger().SetLogToFile(true);
    // A file that cannot be opened is ignored instead of throwing into the caller.
    EXPECT_NO_THROW(FFLogger().Log(nullptr, llError, "nowhere to go"));
    FFLogger().SetLogToFile(false);
    FFLogger().SetLogFile("");
}

TEST(FFLog, SplitFFmpegLineArrivesOnceWithItsContextPrefix) {
    enginetest::LoadPlayerLibraries();
    LogCollector collector;
    // A format context gives av_log a class, so lines get a "[name @ address]" prefix; with no
    // format set the name prints as NULL.
    AVFormatContext* context = ff::avformat_alloc_context();
    ASSERT_NE(context, nullptr);
    // The half line is held per thread until the newline arrives, then delivered once.
    ff::av_log(context, AV_LOG_WARNING, "half a ");
    ff::av_log(context, AV_LOG_WARNING, "line %d\n", 42);
    ff::av_log(nullptr, AV_LOG_ERROR, "no context\n");
    // Debug is below the Info level, so this line never arrives.
    ff::av_log(context, AV_LOG_DEBUG, "below the level\n");
    ff::avformat_free_context(context);
    ASSERT_EQ(collector.lines.size(), 2u);
    // The freed context is used only for its printed address.
    const std::string prefix = Format("[NULL @ %p] ", static_cast<void*>(context));
    EXPECT_EQ(collector.lines[0].Text, prefix + "half a line 42");
    EXPECT_EQ(collector.lines[0].Level, llWarning);
    // Lines coming from FFmpeg carry the logger itself as sender.
    EXPECT_EQ(collector.lines[0].Sender, &FFLogger());
    EXPECT_EQ(collector.lines[1].Text, "no context");
    EXPECT_EQ(collector.lines[1].Level, llError);
}

TEST(FFLog, RepeatedFFmpegLinesAreFolded) {
    enginetest::LoadPlayerLibraries();
    LogCollector collector;
    for (int i = 0; i < 3; ++i) {
        ff::av_log(nullptr, AV_LOG_ERROR, "same\n");
    }
    ff::av_log(nullptr, AV_LOG_ERROR, "other\n");
    ff::av_log(nullptr, AV_LOG_ERROR, "other\n");
    ff::av_log(nullptr, AV_LOG_ERROR, "last\n");
    // The three "same" lines become the line plus a summary counting 2 repeats; the single repeat
    // of "other" is dropped without a summary.
    EXPECT_EQ(collector.Texts(),
              (std::vector<std::string>{"same", "    Last message repeated 2 times", "other", "last"}));

    // Without the skip flag every line comes through.
    FFLogger().SetLogFlags(0);
    ff::av_log(nullptr, AV_LOG_ERROR, "again\n");
    ff::av_log(nullptr, AV_LOG_ERROR, "again\n");
    FFLogger().SetLogFlags(1);
    const auto texts = collector.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "again"), 2);
}

TEST(FFLog, LinesOfTwoThreadsAreAssembledApart) {
    enginetest::LoadPlayerLibraries();
    LogCollector collector;
    // The main thread's half line stays pending while the worker logs a whole line, so the
    // worker's arrives first.
    ff::av_log(nullptr, AV_LOG_ERROR, "main ");
    std::thread worker([] { ff::av_log(nullptr, AV_LOG_ERROR, "worker line\n"); });
    worker.join();
    ff::av_log(nullptr, AV_LOG_ERROR, "line\n");
    EXPECT_EQ(collector.Texts(), (std::vector<std::string>{"worker line", "main line"}));
}

TEST(FFLog, HandlerOnTheMainThreadDoesNotHoldTheLoggersLocks) {
    enginetest::LoadPlayerLibraries();
    std::vector<std::pair<std::thread::id, std::string>> seen;
    // Deliveries are queued for the main thread, so the worker's av_log waits until the main
    // thread processes messages.
    FFLogger().SetTriggerEventInMainThread(true);
    FFLogger().SetOnLog([&](TObject*, int, TLogLevel, const std::string& AMsg) {
        seen.emplace_back(std::this_thread::get_id(), AMsg);
    });
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        ff::av_log(nullptr, AV_LOG_ERROR, "from the worker\n");
        finished = true;
    });
    // While the worker waits for its delivery, the main thread logs too: it must not block.
    ff::av_log(nullptr, AV_LOG_ERROR, "from main\n");
    // Both main-thread messages are delivered at once, since they already run on the main thread;
    // the worker's comes last.
    FFLogger().Log(nullptr, llError, "engine on main");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // MyProcessMessages runs the queued delivery; the 60-second deadline keeps a hang from
    // stalling the run forever.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        MyProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    worker.join();
    FFLogger().SetOnLog(nullptr);
    ASSERT_TRUE(finished);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& entry : seen) {
        // Every delivery, the worker's included, ran on the main thread.
        EXPECT_EQ(entry.first, std::this_thread::get_id()) << entry.second;
    }
    EXPECT_EQ(seen.back().second, "from the worker");
}
