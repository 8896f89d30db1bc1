#include "pollwick/DownloaderParts.h"

#include <algorithm>

#include "pollwick/GWException.h"
#include "pollwick/ReceiveBatch.h"
#include "pollwick/RequestWorker.h"
#include "pollwick/Winutils_pollwick.h"
#include "winutils/ConfigurationBase.h"
#include "winutils/Winutils_debug.h"

namespace pollwick {

// ---------------------------------------------------------------------------------------------------------
// Part thread records.

DownloaderSubThreadInfo::Guard::Guard(DownloaderSubThreadInfo& info) : info_(info) {
    winutils::DebugLog(winutils::kDebugStatusLocks, "DownloaderSubThreadInfo::lock[%p]",
                       static_cast<void*>(&info_));
    held_ = std::unique_lock(info_.lock_);
}

DownloaderSubThreadInfo::Guard::~Guard() {
    held_.unlock();
    winutils::DebugLog(winutils::kDebugStatusLocks, "DownloaderSubThreadInfo::unlock[%p]",
                       static_cast<void*>(&info_));
}

void DownloaderSubThreadInfo::init() {
    Guard guard(*this);
    current_ = nullptr;
}

void DownloaderSubThreadInfo::locked_setDownload(MyDownload* part) {
    Guard guard(*this);
    current_ = part;
    position_ = part ? part->rangeStart : 0;
    endLimit_ = part ? part->rangeEnd : 0;
}

bool DownloaderSubThreadInfo::LockedHolds(const MyDownload* part) {
    Guard guard(*this);
    return current_ == part;
}

void DownloaderSubThreadInfo::LockedSetPosition(int64_t position) {
    Guard guard(*this);
    position_ = position;
}

void DownloaderSubThreadInfo::LockedStartAnswer(int64_t position) {
    Guard guard(*this);
    position_ = position;
    answerStart_ = std::chrono::steady_clock::now();
    answerBytes_ = 0;
    firstByteAfter_ = {};
    waitShare_ = 0.0;
    unread_ = 0;
    noted_ = answerStart_;
}

void DownloaderSubThreadInfo::LockedNoteReceive(double waitShare, int64_t unread) {
    Guard guard(*this);
    waitShare_ = waitShare;
    unread_ = unread;
    noted_ = std::chrono::steady_clock::now();
}

bool DownloaderSubThreadInfo::LockedSlowToReach(int64_t from, std::chrono::steady_clock::duration horizon) {
    Guard guard(*this);
    return SlowToReach(from, horizon);
}

bool DownloaderSubThreadInfo::SlowToReach(int64_t from, std::chrono::steady_clock::duration horizon) const {
    using Duration = std::chrono::steady_clock::duration;
    // A thread that waits for data less than this share of its time is itself what holds the answer up.
    constexpr double kLeastWaitShare = 0.5;
    // An answer that has brought nothing for this long is slow whatever it may bring later.
    constexpr std::chrono::seconds kSilence{1};
    // The rate is judged from the answer's first byte on, once it has flowed for this long, and for as
    // long as it waited for that byte.
    constexpr std::chrono::milliseconds kLeastFlow{20};
    // More unread bytes than one batch of the client's: the data has come faster than the thread reads.
    constexpr int64_t kThreadBehind = ReceiveBatch::kMaxBatch;
    // The bytes that wait unread have arrived: the answer has reached them already.
    const int64_t reached = position_ + unread_;
    if (!current_ || current_->done || waitShare_ < kLeastWaitShare || unread_ >= kThreadBehind ||
        from <= reached) {
        return false;
    }
    // Time is counted up to the thread's last note (at least one a second, also in silence): a thread the
    // busy machine does not run for a while notes nothing, and its answer only seems to slow down.
    const Duration elapsed = noted_ - answerStart_;
    if (answerBytes_ <= 0) {
        return elapsed >= kSilence;
    }
    const Duration flowing = elapsed - firstByteAfter_;
    if (flowing < std::max<Duration>(kLeastFlow, firstByteAfter_)) {
        return false;  // not known yet
    }
    // At the rate since the first byte, bytes / flowing, the time to `from` is (from - reached) / rate.
    const double needed = static_cast<double>(from - reached) * std::chrono::duration<double>(flowing).count() /
                          static_cast<double>(answerBytes_);
    return needed > std::chrono::duration<double>(horizon).count();
}

std::chrono::steady_clock::duration DownloaderSubThreadInfo::LockedFirstByteAfter() {
    Guard guard(*this);
    return answerBytes_ > 0 ? firstByteAfter_ : std::chrono::steady_clock::duration{};
}

int64_t DownloaderSubThreadInfo::LockedClaim(int64_t from, int64_t n) {
    Guard guard(*this);
    const int64_t allowed = std::clamp<int64_t>(endLimit_ - from + 1, 0, n);
    position_ = from + allowed;
    if (answerBytes_ == 0 && allowed > 0) {
        firstByteAfter_ = std::chrono::steady_clock::now() - answerStart_;
    }
    answerBytes_ += allowed;
    return allowed;
}

int64_t DownloaderSubThreadInfo::LockedGetEndLimit() {
    Guard guard(*this);
    return endLimit_;
}

int64_t DownloaderSubThreadInfo::LockedGetRemaining(int64_t totalSize) {
    Guard guard(*this);
    return current_ && !current_->done ? std::min(endLimit_, totalSize - 1) - position_ + 1 : 0;
}

std::optional<std::pair<int64_t, int64_t>> DownloaderSubThreadInfo::LockedSplitRemainder(
    int64_t minPiece, int64_t totalSize, std::chrono::steady_clock::duration horizon) {
    Guard guard(*this);
    if (!current_ || current_->done) {
        return std::nullopt;
    }
    // The last part asks up to the length itself; only bytes that exist count.
    const int64_t remaining = std::min(endLimit_, totalSize - 1) - position_ + 1;
    if (remaining < 2 * minPiece) {
        return std::nullopt;
    }
    const int64_t mid = position_ + remaining / 2;
    if (!SlowToReach(mid, horizon)) {
        return std::nullopt;  // the answer brings the half soon; another request would fetch it twice
    }
    std::pair<int64_t, int64_t> piece(mid, endLimit_);
    endLimit_ = mid - 1;
    current_->rangeEnd = endLimit_;
    return piece;
}

bool DownloaderSubThreadInfo::locked_getDownload(std::string& url, int& id, int64_t& rangeStart,
                                                 int64_t& rangeEnd) {
    bool has = false;
    {
        Guard guard(*this);
        has = current_ != nullptr;
        if (has) {
            url = current_->url;
            id = current_->id;
            rangeStart = current_->rangeStart;
            rangeEnd = current_->rangeEnd;
        }
    }
    winutils::DebugLog(winutils::kDebugWorkers, "DownloaderSubThreadInfo::locked_getDownload[%p]: %s",
                       static_cast<void*>(this), has ? url.c_str() : "<none>");
    return has;
}

void DownloaderSubThreadInfo::locked_updateVideoInfo(bool ok, const std::string& fileName, int64_t written,
                                                     bool rangeRefused, bool rangeStalled, const std::string& error) {
    {
        Guard guard(*this);
        if (current_) {
            current_->ok = ok;
            current_->done = true;
            current_->fileName = fileName;
            current_->written = written;
            current_->rangeRefused = rangeRefused;
            current_->rangeStalled = rangeStalled;
            current_->error = error;
        }
    }
    winutils::DebugLog(winutils::kDebugWorkers,
                       "DownloaderSubThreadInfo::locked_updateVideoInfo[%p]: ok=%d %s",
                       static_cast<void*>(this), ok ? 1 : 0, fileName.c_str());
}

DownloaderSubThread::DownloaderSubThread(DownloaderSubThreadInfo& info)
    : platform::TThread("part" + std::to_string(info.threadNum)), threadInfo(info) {}

DownloaderSubThread::~DownloaderSubThread() {
    TerminateAndWait();
    winutils::DebugLog(winutils::kDebugGeneral, "DownloaderSubThread::~DownloaderSubThread[%p]",
                       static_cast<void*>(this));
}

void DownloaderSubThread::Execute() {
    while (!Terminated()) {
        // The answer that brought the last part may go on with the next one: the owner prefers that part.
        const int64_t continueAt = worker_ ? worker_->CarriedNextByte() : -1;
        // The owner makes the part this record's current one as it hands it out. The count of ended parts
        // is noted before the look, so that a part that ends after the look still wakes an idle wait.
        PartsOwner& owner = *threadInfo.owner_downloader;
        const uint64_t seen = owner.WorkGeneration();
        MyDownload* part = owner.getMoreWorkForSubThread(threadInfo, continueAt);
        if (continueAt >= 0 && (!part || part->rangeStart != continueAt)) {
            // Another thread took the part the paused answer would go on with: its connection goes now,
            // before it buffers more of that part's bytes.
            worker_->DropCarried();
        }
        if (!part) {
            // Nothing is worth taking over yet; a part that runs may slow down, so the thread stays
            // until every part is done, looking again whenever a part ends and every little while.
            constexpr std::chrono::milliseconds kIdleLook{50};
            if (!owner.OthersStillFetch(threadInfo)) {
                break;
            }
            owner.WaitForWork(seen, kIdleLook);
            continue;
        }
        winutils::DebugLog(winutils::kDebugGeneral, "DownloaderSubThread::Execute[%p]: part %d",
                           static_cast<void*>(this), part->id);
        try {
            CheckSite();
        } catch (const std::exception& e) {
            winutils::DebugLog(winutils::kDebugGeneral, "DownloaderSubThread::Execute[%p]: exception %s",
                               static_cast<void*>(this), e.what());
        }
    }
}

void DownloaderSubThread::CheckSite() {
    std::string url;
    int id = -1;
    int64_t rangeStart = -1;
    int64_t rangeEnd = -1;
    if (!threadInfo.locked_getDownload(url, id, rangeStart, rangeEnd)) {
        winutils::DebugLog(winutils::kDebugWorkers, "DownloaderSubThread::CheckSite[%p]: no part",
                           static_cast<void*>(this));
        return;
    }
    std::string path;
    int64_t written = 0;
    bool rangeRefused = false;
    bool rangeStalled = false;
    std::string error;
    bool ok = InnerDownloadFilePart(url, id, rangeEnd, rangeStart, path, written, rangeRefused, rangeStalled,
                                    error);
    threadInfo.locked_updateVideoInfo(ok, path, written, rangeRefused, rangeStalled, error);
}

bool DownloaderSubThread::InnerDownloadFilePart(const std::string& url, int id, int64_t rangeEnd,
                                                int64_t rangeStart, std::string& path, int64_t& written,
                                                bool& rangeRefused, bool& rangeStalled, std::string& error) {
    bool ok = false;
    try {
        if (!worker_) {
            worker_ = std::make_unique<RequestWorker>(*threadInfo.owner_downloader, &threadInfo);
        }
        RequestWorker& worker = *worker_;
        DownloadRequest request;
        request.url = url;
        FixURLParameters(request.url);
        request.saveToFilename = std::to_string(id);
        request.rangeEnd = rangeEnd;
        request.rangeStart = rangeStart;
        const DownloadResult result = worker.GetPart(request);
        ok = result.ok;
        path = result.savedPath;
        written = worker.PartBytes();
        error = result.error;
        rangeRefused = worker.RangeRefused();
        rangeStalled = worker.RangeStalled();
        if (!ok) {
            if (worker.StatusCode() == 401) {
                error = winutils::ConfigurationBase::GetText(
                    "DOWNLOADQUEUE_25",
                    "Authentication required. Please edit the site and enter a username and password on the "
                    "Login tab.");
            }
            throw GWSiteCheckException(
                winutils::ConfigurationBase::GetText("DOWNLOADQUEUE_27", "Could not download page:") + " " +
                error);
        }
    } catch (const std::exception& e) {
        winutils::DebugLog(winutils::kDebugWorkers, "DownloaderSubThread::InnerDownloadFilePart[%p]: %s",
                           static_cast<void*>(this), e.what());
        ok = false;
    }
    return ok;
}

}  // namespace pollwick
