/*
 * The worker side of the download queue. DownloadQueueThreadInfo keeps one slot's item, texts,
 * flags and progress behind a single mutex, shared by the main thread, the worker and the
 * downloader's progress callbacks. DownloadQueueThread is the thread that works through jobs from
 * that record. handleSite resets the record, stores the item and wakes the thread. Execute then
 * runs DownloadPageAndVideoFile once: it retries InnerCheckSite after 403 errors, moves the file
 * into the temporary folder and posts status and finish messages through the record's owner. The
 * thread then waits in 100 ms steps until it is resumed, shut down or terminated.
 */
#include "pollwick/DownloadQueueThread.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "pollwick/Configuration.h"
#include "pollwick/Winutils_pollwick.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_string.h"

namespace pollwick {

namespace {

namespace fs = std::filesystem;
using winutils::DebugLog;
using winutils::kDebugGeneral;
using winutils::kDebugWorkers;

// Bounds the attempt loop in DownloadPageAndVideoFile: tries runs from 0 to 9, so InnerCheckSite
// is called at most 10 times for one item.
constexpr int kMaxTries = 10;
constexpr int kRetryPauseMs = 1000;
// The step of every wait: idle wakeups in Execute and the slices of PauseBeforeRetry, so the 1000
// ms retry pause is ten 100 ms sleeps.
constexpr int kIdleWaitMs = 100;
// Progress reports closer together than this, within the same calendar second, are dropped unless
// they are the final one.
constexpr int kProgressThrottleMs = 50;

const char* const kAuthenticationText =
    "Authentication required. Please edit the site and enter a username and password on the Login tab.";

}  // namespace

// --- DownloadQueueThreadInfo --------------------------------------------------------------------------

DownloadQueueThreadInfo::DownloadQueueThreadInfo(int threadNum, DownloadQueueSink* owner)
    : threadNum(threadNum), owner(owner) {}

// Resets the per-job state before a new item is set. The stop source must be replaced because a
// stop, once requested, stays requested: reusing it would hand the next downloader a token that is
// already stopped.
void DownloadQueueThreadInfo::init() {
    std::lock_guard<std::mutex> guard(lock_);
    copy_.reset();
    item_.reset();
    done_ = ok_ = cancel_ = shutdown_ = false;
    stopSource_ = std::stop_source();
    statusMsg_.clear();
    currAction_ = "Idle";
    progressDone_ = progressTotal_ = 0;
    lastProgressMessage_ = {};
}

// A null item returns false and leaves the record as it is. copy_ is the record's own copy: it
// marks that a job is loaded and carries errorStatus. item_ is shared with the queue, so the
// saved-as path written through it reaches the queue's object.
bool DownloadQueueThreadInfo::locked_setSite(const std::shared_ptr<MyVideo>& item) {
    if (!item) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    copy_ = std::make_unique<MyVideo>(*item);
    item_ = item;
    return true;
}

bool DownloadQueueThreadInfo::locked_checkIfHasVideoCopy() {
    std::lock_guard<std::mutex> guard(lock_);
    return copy_ != nullptr;
}

void DownloadQueueThreadInfo::locked_cleanupAllocatedData() {
    std::lock_guard<std::mutex> guard(lock_);
    copy_.reset();
}

std::string DownloadQueueThreadInfo::locked_getCurrSiteURL() {
    std::lock_guard<std::mutex> guard(lock_);
    // The placeholder keeps logs readable when no item is loaded.
    return item_ ? item_->url : "<no currvideo>";
}

std::string DownloadQueueThreadInfo::locked_getCurrSaveAsName() {
    std::lock_guard<std::mutex> guard(lock_);
    return item_ ? item_->saveAsFileName : "";
}

std::string DownloadQueueThreadInfo::locked_getSavedAsFilename() {
    std::lock_guard<std::mutex> guard(lock_);
    return item_ ? item_->savedAsFileName : "";
}

void DownloadQueueThreadInfo::locked_setSavedAsFilename(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    if (item_) {
        item_->savedAsFileName = name;
    }
}

std::string DownloadQueueThreadInfo::locked_getStatusMsg() {
    std::lock_guard<std::mutex> guard(lock_);
    return statusMsg_;
}

void DownloadQueueThreadInfo::locked_setStatusMsg(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    statusMsg_ = text;
}

std::string DownloadQueueThreadInfo::locked_getErrorMessage() {
    std::lock_guard<std::mutex> guard(lock_);
    return errorMessage_;
}

void DownloadQueueThreadInfo::locked_setErrorMessage(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    errorMessage_ = text;
}

void DownloadQueueThreadInfo::locked_setCurrAction(const std::string& text) {
    // The log is written before the lock is taken, so logging never runs while the record's mutex
    // is held.
    DebugLog(kDebugWorkers, "DownloadQueueThreadInfo[%d]: %s", threadNum, text.c_str());
    std::lock_guard<std::mutex> guard(lock_);
    currAction_ = text;
}

std::string DownloadQueueThreadInfo::LockedGetCurrAction() {
    std::lock_guard<std::mutex> guard(lock_);
    return currAction_;
}

bool DownloadQueueThreadInfo::locked_getOK() {
    std::lock_guard<std::mutex> guard(lock_);
    return ok_;
}

void DownloadQueueThreadInfo::locked_setOK(bool ok) {
    std::lock_guard<std::mutex> guard(lock_);
    ok_ = ok;
}

bool DownloadQueueThreadInfo::locked_getDone() {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
}

void DownloadQueueThreadInfo::locked_setDone(bool done) {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = done;
}

bool DownloadQueueThreadInfo::locked_getCancel() {
    std::lock_guard<std::mutex> guard(lock_);
    return cancel_;
}

// Tokens already handed out observe a request_stop on the current source. Clearing the flag after
// a stop installs a fresh source: earlier tokens stay stopped, and only tokens fetched later start
// unstopped.
void DownloadQueueThreadInfo::locked_setCancel(bool cancel) {
    std::lock_guard<std::mutex> guard(lock_);
    cancel_ = cancel;
    if (cancel) {
        stopSource_.request_stop();
    } else if (stopSource_.stop_requested()) {
        stopSource_ = std::stop_source();  // a stop cannot be taken back: later downloads get a new one
    }
}

std::stop_token DownloadQueueThreadInfo::LockedGetStopToken() {
    std::lock_guard<std::mutex> guard(lock_);
    return stopSource_.get_token();
}

bool DownloadQueueThreadInfo::locked_getShutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    return shutdown_;
}

void DownloadQueueThreadInfo::locked_setShutdown(bool shutdown) {
    std::lock_guard<std::mutex> guard(lock_);
    shutdown_ = shutdown;
}

int DownloadQueueThreadInfo::locked_getErrorStatus() {
    std::lock_guard<std::mutex> guard(lock_);
    // The error status lives in the copy; with no copy loaded it reads as 0 and writes are
    // dropped.
    return copy_ ? copy_->errorStatus : 0;
}

void DownloadQueueThreadInfo::locked_setErrorStatus(int status) {
    std::lock_guard<std::mutex> guard(lock_);
    if (copy_) {
        copy_->errorStatus = status;
    }
}

int DownloadQueueThreadInfo::ProgressPercent(int64_t total, int64_t done) {
    // Guards the division. For example, total 3 and done 1 give 100.0 / 3 * 1 = 33.33, truncated
    // to 33.
    if (total == 0) {
        return 0;
    }
    return static_cast<int>(100.0 / static_cast<double>(total) * static_cast<double>(done));
}

void DownloadQueueThreadInfo::locked_setProgress(int64_t total, int64_t done) {
    // Negative values are ignored entirely: nothing is stored and nothing is posted.
    if (done < 0 || total < 0) {
        return;
    }
    using namespace std::chrono;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An unchanged pair posts nothing, so repeated callbacks with the same counts cost no
        // messages.
        if (done == progressDone_ && total == progressTotal_) {
            return;
        }
        progressDone_ = done;
        progressTotal_ = total;
        const auto now = system_clock::now();
        // Only a report in the same calendar second as the last one, and no more than 50 ms after
        // it, is skipped. A post at 12.980 s followed by one at 13.010 s goes out, because the
        // seconds differ. lastProgressMessage_ starts at the epoch, so the first report always
        // posts.
        const bool sameSecond = floor<seconds>(now) == floor<seconds>(lastProgressMessage_);
        const auto sinceLast = duration_cast<milliseconds>(now - lastProgressMessage_).count();
        if (sameSecond && sinceLast <= kProgressThrottleMs && done != total) {
            return;
        }
        // The timestamp moves only when a message is actually posted.
        lastProgressMessage_ = now;
    }
    // Posting happens after the lock is released, so the owner's Post never runs while the
    // record's mutex is held.
    if (owner) {
        owner->Post(kMsgProgress, threadNum, ProgressPercent(total, done));
    }
}

// --- DownloadQueueThread ------------------------------------------------------------------------------

DownloadQueueThread::DownloadQueueThread(DownloadQueueThreadInfo& info)
    : platform::TThread("DownloadQueueThread " + std::to_string(info.threadNum)), info_(info) {
    DebugLog(kDebugWorkers, "DownloadQueueThread::DownloadQueueThread: slot %d", info.threadNum);
}

DownloadQueueThread::~DownloadQueueThread() {
    // Ends the thread before the object goes away. Execute tests Terminated() in its loop and
    // between its 100 ms waits.
    TerminateAndWait();
}

void DownloadQueueThread::handleSite(const std::shared_ptr<MyVideo>& item) {
    // init comes first because it drops the previous copy and done flag. Resume comes last, so the
    // thread only runs once the record holds the new item.
    info_.init();
    info_.locked_setSite(item);
    Resume();
}

void DownloadQueueThread::Resume() {
    // suspended_ is cleared before the event is set, so the woken wait loop in Execute finds it
    // false and leaves. The thread itself is started on first use.
    suspended_.store(false);
    if (!Started()) {
        Start();
    }
    resumed_.SetEvent();
}

void DownloadQueueThread::Execute() {
    while (!info_.locked_getShutdown() && !Terminated()) {
        // done_ stays true from the end of a job until the next init, so a wakeup without a new
        // item does not run the old job again.
        if (suspended_.load() || info_.locked_getDone()) {
            resumed_.WaitFor(kIdleWaitMs);
            continue;
        }
        // Any std::exception is only logged. The worker still suspends afterwards and can take the
        // next item.
        try {
            DownloadPageAndVideoFile();
        } catch (const std::exception& e) {
            DebugLog(kDebugGeneral, "DownloadQueueThread::Execute: EXCEPTION %s", e.what());
        }
        info_.locked_setCurrAction("DownloadQueueThread::Execute: Suspending thread");
        // Marks the worker idle for IsSuspended, so the queue may hand it a new item. It then
        // waits until Resume clears the flag or shutdown or termination ends the thread.
        suspended_.store(true);
        while (suspended_.load() && !Terminated() && !info_.locked_getShutdown()) {
            resumed_.WaitFor(kIdleWaitMs);
        }
        info_.locked_setCurrAction("DownloadQueueThread::Execute: Thread woke up");
    }
    // Leaves the worker reporting as suspended after the loop exits.
    suspended_.store(true);
}

std::string DownloadQueueThread::RetryUrl(const std::string& url, int tries) {
    const char separator = url.find('?') == std::string::npos ? '?' : '&';
    return url + separator + "cb=" + std::to_string(tries);
}

void DownloadQueueThread::Post(unsigned msg) {
    if (info_.owner) {
        // wParam carries this worker's slot number and lParam is always 0.
        info_.owner->Post(msg, info_.threadNum, 0);
    }
}

void DownloadQueueThread::PauseBeforeRetry() {
    // In short steps, so that a cancel or the end of the program does not wait for the whole pause.
    for (int waited = 0; waited < kRetryPauseMs && !Terminated() && !info_.locked_getCancel();
         waited += kIdleWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWaitMs));
    }
}

void DownloadQueueThread::DownloadPageAndVideoFile() {
    info_.locked_setCurrAction("Initializing before checking site");
    // Read once at the start of the job; every retry URL is rebuilt from this original URL.
    const std::string itemUrl = info_.locked_getCurrSiteURL();
    const std::string saveAsName = info_.locked_getCurrSaveAsName();

    std::string filePath;
    std::string url = itemUrl;
    bool ok = false;
    for (int tries = 0; tries < kMaxTries && !Terminated();) {
        ok = InnerCheckSite(filePath, saveAsName, url);
        if (ok) {
            break;
        }
        // Only a failure whose message contains "Error 403" is retried. Any other failure,
        // including a cancel (message "Cancelled"), ends the loop at once.
        if (info_.locked_getErrorMessage().find("Error 403") == std::string::npos) {
            break;
        }
        info_.locked_setStatusMsg("Retrying ...");
        Post(kMsgStatusChanged);
        PauseBeforeRetry();
        ++tries;
        url = RetryUrl(itemUrl, tries);
    }

    // The preferences are copied out under the configuration lock, which is released before any
    // filesystem work.
    gConfig->Prefs_Lock(__FILE__, __LINE__);
    std::string folder = gConfig->Preferences.TempFolder;
    const bool overwrite = gConfig->Preferences.Overwrite;
    gConfig->Prefs_Unlock(__FILE__, __LINE__);
    // The trailing separator is needed because getDestinationName joins folder and file name by
    // plain string concatenation.
    winutils::AddTrailingBackslash(folder);

    if (ok && filePath.empty()) {
        // Without a save-as name the downloader keeps the body in memory: there is no file to hand on.
        info_.locked_setErrorMessage("No file was saved");
        ok = false;
    }
    if (ok) {
        ok = MoveIntoPlace(filePath, folder, overwrite);
    }
    const std::string message = info_.locked_getErrorMessage();
    // On failure the status reads, for example, "Error: Cancelled", or "Error: Problem handling
    // download" when no message was set.
    info_.locked_setStatusMsg(ok ? "Done"
                                 : "Error: " + (message.empty() ? "Problem handling download" : message));
    Post(kMsgStatusChanged);
    // done, ok and the status are all set before kMsgJobFinished goes out, so the window reads a
    // complete record when it handles that message.
    info_.locked_setDone(true);
    info_.locked_setOK(ok);
    // Only a whole file in place fills the bar; the window empties it after a failure.
    if (info_.owner && ok) {
        info_.owner->SetProgressBarFull();
    }
    Post(kMsgJobFinished);
}

bool DownloadQueueThread::MoveIntoPlace(const std::string& filePath, const std::string& folder, bool overwrite) {
    // The extension includes its dot (e.g. ".exe"); getDestinationName places a numeric suffix in
    // front of it.
    const std::string ext = fs::path(filePath).extension().string();
    std::string error;
    std::string destination;
    if (!getDestinationName(filePath, ext, error, destination, overwrite, folder)) {
        info_.locked_setErrorMessage(error);
        return false;
    }
    std::string movedTo;
    std::error_code failure;
    if (ShellMoveFile(filePath, destination, true, !overwrite, &movedTo, &failure)) {
        // The final path goes into the queue's shared item through item_.
        info_.locked_setSavedAsFilename(movedTo);
        return true;
    }
    DebugLog(kDebugGeneral, "DownloadQueueThread::DownloadPageAndVideoFile: MOVE FAILED! %s",
             failure.message().c_str());
    info_.locked_setErrorMessage("Could not put the downloaded file into \"" + folder + "\": " +
                                 failure.message() + ".");
    // A file that is not in place is no download: nothing of it stays behind.
    std::error_code ignored;
    // A failed removal is ignored; the error message already describes the failed move.
    fs::remove(filePath, ignored);
    return false;
}

bool DownloadQueueThread::InnerCheckSite(std::string& filePath, const std::string& saveAsName,
                                         const std::string& urlIn) {
    // Without a loaded copy there is nothing to download. The attempt fails without a new error
    // message.
    if (!info_.locked_checkIfHasVideoCopy()) {
        DebugLog(kDebugGeneral, "DownloadQueueThread::InnerCheckSite: no item");
        return false;
    }
    bool result = false;
    info_.locked_setCurrAction("Initializing before checking site");
    std::unique_ptr<Downloader> downloader;
    try {
        try {
            // A new downloader is created for each attempt and released at the end of it.
            downloader = std::make_unique<Downloader>(info_.threadNum, true, &info_, nullptr,
                                                      gConfig->ToDownloadSettings());
        } catch (const std::bad_alloc&) {
            info_.locked_setStatusMsg("Could not initialize Downloader object - OUT OF MEMORY.");
            throw GWException("Out of memory allocating downloader");
        }
        // Taken before the cancel test: a cancel after the test still stops the download.
        downloader->SetStopToken(info_.LockedGetStopToken());
        if (info_.locked_getCancel()) {
            info_.locked_setStatusMsg("Cancelled");
            throw GWException("Cancelled");
        }
        std::string error;
        std::string url = urlIn;
        FixURLParameters(url);
        filePath.clear();
        // Clears the previous attempt's failure, so the caller's 403 test sees only this attempt's
        // message.
        if (info_.locked_getErrorStatus() != 0) {
            info_.locked_setErrorMessage("");
            info_.locked_setErrorStatus(0);
        }
        info_.locked_setCurrAction("Downloading installer " + url);
        info_.locked_setStatusMsg("Downloading installer");
        Post(kMsgStatusChanged);
        DownloadRequest request;
        request.url = url;
        request.saveToFilename = saveAsName;
        const DownloadResult download = downloader->get(request);
        const bool ok = download.ok;
        error = download.error;
        filePath = download.savedPath;
        // A stop request tells a cancel apart from a real failure. The cancel then ends with the
        // message "Cancelled", which the caller does not retry.
        if (!ok && downloader->StopRequested()) {
            // Cancelled while downloading: ends as a cancel before the download does.
            info_.locked_setStatusMsg("Cancelled");
            throw GWException("Cancelled");
        }
        if (!ok) {
            info_.locked_setCurrAction("checkSite. Download failed");
            Post(kMsgStatusChanged);
            // An HTTP 401 replaces the downloader's error text with the login hint.
            if (downloader->statusCode == 401) {
                error = kAuthenticationText;
            }
            info_.locked_setErrorMessage(error);
            throw GWSiteCheckException("Could not download page: " + error);
        }
        info_.locked_setErrorStatus(0);
        result = true;
    } catch (const GWException& e) {
        info_.locked_setCurrAction(std::string("Caught GWException: ") + e.what());
        info_.locked_setErrorMessage(e.what());
        info_.locked_setErrorStatus(1);
    } catch (const GWSiteCheckException& e) {
        info_.locked_setCurrAction(std::string("Caught GWException: ") + e.what());
        info_.locked_setErrorStatus(1);
        info_.locked_setStatusMsg(info_.locked_getErrorMessage());
    } catch (...) {
        info_.locked_setCurrAction("Caught unknown exception");
    }
    info_.locked_setCurrAction("checkSite. Deallocating objects");
    downloader.reset();
    info_.locked_setCurrAction("checkSite. Idle");
    return result;
}

bool DownloadQueueThread::getDestinationName(const std::string& source, const std::string& ext,
                                             std::string& error, std::string& destination, bool overwrite,
                                             const std::string& folder) {
    // An empty name means the source path has no file name component, such as a path ending in a
    // separator.
    const std::string name = fs::path(source).filename().string();
    if (name.empty()) {
        error = "No file name";
        return false;
    }
    destination = folder + name;
    // This happens when the downloaded file already sits in the target folder under the same name.
    if (destination == source) {
        error = "Input/Output names are the same";
        return false;
    }
    std::error_code ec;
    // A failure to create the folder is ignored here and shows up later as a failed move.
    fs::create_directories(fs::path(destination).parent_path(), ec);
    bool usable = true;
    // symlink_status makes a dangling link count as taken. With overwrite set, the old file is
    // removed; if removal fails or the name still exists, numbered names are used.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        usable = overwrite && fs::remove(destination, ec) && !fs::exists(fs::symlink_status(destination, ec));
    }
    if (!usable) {
        // Example: destination "C:\T\setup.exe" with ext ".exe" gives the stem "C:\T\setup" and
        // the candidates "C:\T\setup_1.exe", "C:\T\setup_2.exe", and so on. The first name that
        // does not exist is taken.
        const std::string stem = destination.substr(0, destination.size() - ext.size());
        for (int n = 1;; ++n) {
            const std::string candidate = stem + "_" + std::to_string(n) + ext;
            if (!fs::exists(fs::symlink_status(candidate, ec))) {
                destination = candidate;
                break;
            }
        }
    }
    return true;
}

}  // namespace pollwick
