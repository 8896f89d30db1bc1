// The download queue and its workers against the local server, reporting to a recording main form.
#include "pollwick/DownloadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "tests/pollwick/DownloaderTestSupport.h"
#include "tests/pollwick/GuiTestSupport.h"
#include "tests/support/SmallDisk.h"

namespace pollwick {
namespace {

using namespace std::chrono_literals;
using testing::GuiFixture;
using testing::MessageLog;
using testing::PumpFor;
using testing::PumpUntil;
using testing::ScriptOptions;

// Upper bound for every wait on a job in this file. PumpUntil returns false once it passes, and
// the ASSERTs turn that into a test failure instead of a hang.
constexpr auto kJobBound = 90s;

// Each test starts its own server through serve and builds its own DownloadQueue, which posts its
// messages into log_. downloads_ and gConfig come from GuiFixture.
class QueueTest : public GuiFixture {
protected:
    // The item always gets id 1. The save-as name defaults to "Setup.bin", and passing "" gives
    // the item without a save-as name that one test expects to fail.
    std::shared_ptr<MyVideo> item(const std::string& url, const std::string& saveAs = "Setup.bin") {
        auto video = std::make_shared<MyVideo>();
        video->id = 1;
        video->url = url;
        video->saveAsFileName = saveAs;
        return video;
    }

    // Waits until the worker of slot has posted that its job ended.
    bool waitJob(int jobs = 1) {
        // Counts kMsgJobFinished over the whole log, so jobs is a running total across all
        // workers. After one job has ended, waitJob(2) waits for the second.
        return PumpUntil([&] { return log_.count(kMsgJobFinished) >= jobs; }, kJobBound);
    }

    // Writes the file first and then starts a fresh server on the same root with the given script.
    // Assigning server_ drops any server an earlier call started.
    void serve(const std::string& name, const std::string& data, const std::string& script = "{}") {
        testsupport::WriteFile(serverRoot_.Path() / name, data);
        testsupport::HttpServerOptions options = ScriptOptions(script);
        options.root = serverRoot_.Path();
        server_ = std::make_unique<testsupport::HttpServer>(options);
    }

    // The targets keep their query strings. A set merges identical targets, so the tests check
    // which distinct addresses were asked for, not how many requests were sent.
    std::set<std::string> targets(const std::string& path) const {
        std::set<std::string> seen;
        for (const auto& r : server_->RequestsFor(path)) {
            seen.insert(r.target);
        }
        return seen;
    }

    MessageLog log_;
    // Counts calls of the callback handed to DownloadQueue. It is atomic so the test thread can
    // read it whichever thread makes the call.
    std::atomic<int> progressBarFull_{0};
    testsupport::TempDir serverRoot_;
    // Stays null until serve runs, so targets may only be called after serve.
    std::unique_ptr<testsupport::HttpServer> server_;
};

// The try number goes into a cb parameter. It starts the query with '?' when the address has none
// and is appended with '&' when it already has one.
TEST(RetryUrl, AddsTheTryNumberToTheQuery) {
    EXPECT_EQ(DownloadQueueThread::RetryUrl("http://h/setup.bin", 1), "http://h/setup.bin?cb=1");
    EXPECT_EQ(DownloadQueueThread::RetryUrl("http://h/get?f=setup", 9), "http://h/get?f=setup&cb=9");
}

// The server answers 403 unless the query holds "cb=9". The plain address and cb=1 to cb=8 are
// refused and cb=9 succeeds, which makes ten distinct targets.
TEST_F(QueueTest, NineForbiddenAnswersThenSuccessGiveTenTriesTheLastWithCb9) {
    const std::string data = pollwick::testing::RandomBytes(300000, 7);
    serve("setup.bin", data,
          R"({"/setup.bin": {"status_unless_query": {"contains": "cb=9", "status": 403}}})");
    // The callback counts how often the progress bar is filled, and it must fire exactly once for
    // the one successful job.
    DownloadQueue queue(&log_, [this] { ++progressBarFull_; });
    auto video = item(server_->Url("/setup.bin"));
    queue.addSite(video);
    ASSERT_TRUE(waitJob());
    // Slot 0 is the first worker, and it is the one that takes the only item.
    DownloadQueueThreadInfo* info = queue.Info(0);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->locked_getOK()) << info->locked_getStatusMsg();
    EXPECT_EQ(info->locked_getStatusMsg(), "Done");

    std::set<std::string> expected{"/setup.bin"};
    for (int n = 1; n <= 9; ++n) {
        expected.insert("/setup.bin?cb=" + std::to_string(n));
    }
    EXPECT_EQ(targets("/setup.bin"), expected);

    // The path the worker reports must also be written back into the item, and it must lie
    // directly in downloads_.
    const std::string saved = info->locked_getSavedAsFilename();
    EXPECT_EQ(saved, video->savedAsFileName);
    EXPECT_EQ(std::filesystem::path(saved).parent_path(), downloads_);
    EXPECT_EQ(testsupport::ReadFile(saved), data);
    EXPECT_EQ(progressBarFull_.load(), 1);
    // Ten tries, each of which changes the status at least once, so at least ten status posts are
    // expected.
    EXPECT_GE(log_.count(kMsgStatusChanged), 10);
}

// The address already has the query lang=en. Only "cb=1" is let through, so the second try,
// lang=en&cb=1, succeeds after one refusal.
TEST_F(QueueTest, RetryOfAnAddressWithAQueryAppendsCb) {
    serve("setup.bin", "0123456789",
          R"({"/setup.bin": {"status_unless_query": {"contains": "cb=1", "status": 403}}})");
    // The empty callback lets the queue run with no progress-bar hook at all.
    DownloadQueue queue(&log_, {});
    queue.addSite(item(server_->Url("/setup.bin?lang=en")));
    ASSERT_TRUE(waitJob());
    EXPECT_TRUE(queue.Info(0)->locked_getOK()) << queue.Info(0)->locked_getStatusMsg();
    EXPECT_EQ(targets("/setup.bin"),
              (std::set<std::string>{"/setup.bin?lang=en", "/setup.bin?lang=en&cb=1"}));
}

// script is the server script, and statusStart is the text the final status must begin with.
struct FailureCase {
    const char* script;
    const char* statusStart;
};

// Lets gtest show a case by its script in failure output instead of as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.script;
}

class QueueFailure : public QueueTest, public ::testing::WithParamInterface<FailureCase> {};

// 401 and 404 are final answers. The job makes a single try with no cb variant, saves nothing and
// leaves no file in downloads_.
TEST_P(QueueFailure, EndsAfterOneTryWithTheErrorInTheStatus) {
    serve("setup.bin", "0123456789", GetParam().script);
    DownloadQueue queue(&log_, {});
    queue.addSite(item(server_->Url("/setup.bin")));
    ASSERT_TRUE(waitJob());
    DownloadQueueThreadInfo* info = queue.Info(0);
    EXPECT_FALSE(info->locked_getOK());
    // rfind with position 0 only matches at the start, so comparing it with 0 is a starts-with
    // test.
    EXPECT_EQ(info->locked_getStatusMsg().rfind(GetParam().statusStart, 0), 0u)
        << info->locked_getStatusMsg();
    EXPECT_EQ(targets("/setup.bin"), (std::set<std::string>{"/setup.bin"}));
    EXPECT_TRUE(info->locked_getSavedAsFilename().empty());
    EXPECT_FALSE(std::filesystem::exists(downloads_ / "Setup.bin"));
}

// A 401 gets the hint about the Login tab, while a 404 is only checked for the "Error: " prefix.
INSTANTIATE_TEST_SUITE_P(
    Statuses, QueueFailure,
    ::testing::Values(FailureCase{R"({"/setup.bin": {"statuses": [401]}})",
                                  "Error: Authentication required. Please edit the site and enter a username "
                                  "and password on the Login tab."},
                      FailureCase{R"({"/setup.bin": {"statuses": [404]}})", "Error: "}));

// The installer arrives whole, but the folder it is to land in is full: the job fails with the cause,
// the bar is not filled, and the downloaded file does not stay behind anywhere.
TEST_F(QueueTest, FullDiskWhereTheInstallerLandsFailsAndLeavesNoFile) {
    // A 2 MiB disk receives a 3 MiB download. When the test is not yet inside the small disk, this
    // run only hands the test over and returns, and the checks happen in the inner run.
    testsupport::SmallDisk disk(2 * 1024 * 1024);
    if (!disk.Inside()) {
        disk.RunThisTestInside();
        return;
    }
    // The temporary folder is put on the small disk with a trailing slash, and the expected status
    // quotes the folder in that same form.
    gConfig->Preferences.TempFolder = disk.Folder().string() + "/";
    serve("setup.bin", pollwick::testing::RandomBytes(3 * 1024 * 1024, 8));
    DownloadQueue queue(&log_, [this] { ++progressBarFull_; });
    queue.addSite(item(server_->Url("/setup.bin")));
    ASSERT_TRUE(waitJob());
    DownloadQueueThreadInfo* info = queue.Info(0);
    EXPECT_FALSE(info->locked_getOK());
    const std::string status = info->locked_getStatusMsg();
    // The status must both name the folder and contain the system text for ENOSPC.
    EXPECT_EQ(status.rfind("Error: Could not put the downloaded file into \"" + disk.Folder().string() + "/\": ", 0),
              0u)
        << status;
    EXPECT_NE(status.find(std::strerror(ENOSPC)), std::string::npos) << status;
    EXPECT_TRUE(info->locked_getSavedAsFilename().empty());
    EXPECT_EQ(progressBarFull_.load(), 0);
    // Walks the small disk and the personal folder and expects no regular file in either. The
    // error_code overloads end the walk when a folder is missing, instead of throwing.
    for (const auto& folder : {disk.Folder(), std::filesystem::path(gConfig->Preferences.PersonalFolder)}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != end(it);
             it.increment(ec)) {
            EXPECT_FALSE(it->is_regular_file()) << it->path();
        }
    }
}

// The item has an empty save-as name. downloads_ is made beforehand so the test can check that the
// failed job does not remove it.
TEST_F(QueueTest, ItemWithoutSaveAsNameFailsAndLeavesTheTemporaryFolderAlone) {
    serve("setup.bin", "0123456789");
    std::filesystem::create_directories(downloads_);
    DownloadQueue queue(&log_, {});
    queue.addSite(item(server_->Url("/setup.bin"), ""));
    ASSERT_TRUE(waitJob());
    EXPECT_FALSE(queue.Info(0)->locked_getOK());
    EXPECT_TRUE(queue.Info(0)->locked_getSavedAsFilename().empty());
    EXPECT_TRUE(std::filesystem::is_directory(downloads_));
}

// Every request gets 403. The test waits for the "Retrying ..." status, then cancels, and the job
// must end as cancelled.
TEST_F(QueueTest, CancelBetweenForbiddenTriesStopsTheJob) {
    serve("setup.bin", "0123456789", R"({"/setup.bin": {"statuses": [403]}})");
    DownloadQueue queue(&log_, {});
    queue.addSite(item(server_->Url("/setup.bin")));
    ASSERT_TRUE(PumpUntil(
        [&] { return queue.Info(0) && queue.Info(0)->locked_getStatusMsg() == "Retrying ..."; }, kJobBound));
    queue.stopDownloads(true);
    ASSERT_TRUE(waitJob());
    EXPECT_FALSE(queue.Info(0)->locked_getOK());
    EXPECT_EQ(queue.Info(0)->locked_getStatusMsg(), "Error: Cancelled");
    // A full run of tries would reach ten distinct targets, so fewer than ten shows the cancel cut
    // the retries short.
    EXPECT_LT(targets("/setup.bin").size(), 10u);
}

// The same shared_ptr is added twice. The second add must not queue a second item, yet each call
// still posts a count.
TEST_F(QueueTest, SameItemTwiceBeforeATickIsQueuedOnce) {
    serve("setup.bin", "0123456789");
    DownloadQueue queue(&log_, {});
    auto video = item(server_->Url("/setup.bin"));
    queue.addSite(video);
    queue.addSite(video);
    EXPECT_EQ(queue.WaitingCount(), 1);
    // The counts the two calls posted, before any tick: both say one item waits.
    ASSERT_TRUE(PumpUntil([&] { return log_.count(kMsgActiveDownloadCount) >= 2; }, 5s));
    std::vector<std::intptr_t> waiting;
    for (const auto& m : log_.messages) {
        if (m.msg == kMsgActiveDownloadCount) {
            waiting.push_back(m.wParam);
        }
    }
    EXPECT_EQ(waiting[0], 1);
    EXPECT_EQ(waiting[1], 1);
    ASSERT_TRUE(waitJob());
    // Waits one more second so that a late second job would show up in the count.
    PumpFor(1s);
    EXPECT_EQ(log_.count(kMsgJobFinished), 1);
}

// With one worker there is only slot 0, so Info(1) is null. The second item has to wait until the
// first item's data is released.
TEST_F(QueueTest, ItemWaitsWhileEveryWorkerStillHoldsItsItem) {
    gConfig->Preferences.ThreadCount = 1;
    serve("setup.bin", "0123456789");
    DownloadQueue queue(&log_, {});
    queue.addSite(item(server_->Url("/setup.bin"), "A.bin"));
    ASSERT_TRUE(waitJob());
    EXPECT_EQ(queue.Info(1), nullptr);

    queue.addSite(item(server_->Url("/setup.bin"), "B.bin"));
    PumpFor(1s);
    EXPECT_EQ(queue.WaitingCount(), 1);
    EXPECT_EQ(log_.count(kMsgJobFinished), 1);
    // Freeing the worker's copy (the window does so when it takes the result) lets the next item in.
    queue.Info(0)->locked_cleanupAllocatedData();
    ASSERT_TRUE(waitJob(2));
    EXPECT_EQ(queue.WaitingCount(), 0);
    EXPECT_TRUE(std::filesystem::exists(downloads_ / "A.bin"));
    EXPECT_TRUE(std::filesystem::exists(downloads_ / "B.bin"));
}

// Info(0) exists before any item is added. The loop waits up to about a second, in 5 ms steps,
// until the clock is in the first 300 ms of a second.
TEST_F(QueueTest, ProgressPostsAreThrottledWithinOneSecond) {
    DownloadQueue queue(&log_, {});
    DownloadQueueThreadInfo* info = queue.Info(0);
    ASSERT_NE(info, nullptr);
    // Start early in a second, so the reports below share it.
    for (int i = 0; i < 200; ++i) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() %
                        1000;
        if (ms < 300) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // 100 of 1000 is 10 percent, and this first report is posted.
    info->locked_setProgress(1000, 100);
    info->locked_setProgress(1000, 200);   // within 50 ms of the last post: dropped
    info->locked_setProgress(1000, 1000);  // the final report always goes out
    info->locked_setProgress(1000, 1000);  // unchanged: nothing
    info->locked_setProgress(1000, -5);    // negative: ignored
    // Gives the posted messages time to reach the log before they are read.
    PumpFor(200ms);
    std::vector<std::intptr_t> percents;
    for (const auto& m : log_.messages) {
        if (m.msg == kMsgProgress) {
            // Every progress post from slot 0 carries 0 in wParam.
            EXPECT_EQ(m.wParam, 0);
            percents.push_back(m.lParam);
        }
    }
    // Only two posts remain: 10 from the first report and 100 from the final one.
    EXPECT_EQ(percents, (std::vector<std::intptr_t>{10, 100}));
}

// The first argument is the total and the second is the part done. A zero total gives 0, and the
// result is cut down rather than rounded: 1 of 3 is 33, and 2^40-1 of 2^40 is 99, not 100.
TEST(ProgressPercent, IsTruncatedFromFloatingPoint) {
    EXPECT_EQ(DownloadQueueThreadInfo::ProgressPercent(0, 0), 0);
    EXPECT_EQ(DownloadQueueThreadInfo::ProgressPercent(0, 50), 0);
    // The expected value is computed the same way, 100.0/3*3 cast to int, so the check holds
    // whatever the floating-point result is.
    EXPECT_EQ(DownloadQueueThreadInfo::ProgressPercent(3, 3), static_cast<int>(100.0 / 3 * 3));
    EXPECT_EQ(DownloadQueueThreadInfo::ProgressPercent(3, 1), 33);
    EXPECT_EQ(DownloadQueueThreadInfo::ProgressPercent(int64_t{1} << 40, (int64_t{1} << 40) - 1), 99);
}

}  // namespace
}  // namespace pollwick
