#include "pollwick/Downloader.h"

#include <fcntl.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "pollwick/DownloadFileName.h"
#include "pollwick/HttpAnswer.h"
#include "pollwick/RequestWorker.h"
#include "pollwick/ResultFile.h"
#include "pollwick/Winutils_pollwick.h"
#include "winutils/ConfigurationBase.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_string.h"

namespace pollwick {

namespace fs = std::filesystem;
using winutils::LowerCase;

#define DLOG(fmt, ...)                                                                       \
    winutils::DebugLog(winutils::kDebugDownloader, "Downloader::%s[%p:%4d]: " fmt, __func__, \
                       static_cast<const void*>(this), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr unsigned kJoinLogIntervalMs = 10000;

std::mutex gCaFileLock;
std::string gExtraCaFile;  // guarded by gCaFileLock

std::string NoProgressText() {
    return "Error downloading page. The server broke off the transfer " +
           std::to_string(Downloader::kNoProgressLimit) + " times without sending enough data to go on.";
}

const char* const kFileChangedText =
    "Error downloading page. The file changed on the server while it was being downloaded.";
const char* const kFileChangedAgainText =
    "Error downloading page. The file changed on the server while it was being downloaded, and again "
    "after the download started over with the new version. Please try again later.";

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Construction and settings.

Downloader::Downloader(int threadNum, bool useThreads, DownloadProgressSink* ownerInfo,
                       [[maybe_unused]] DownloaderSubThreadInfo* parentSubInfo, DownloadSettings settings)
    : useThreads(useThreads),
      threadNum(threadNum),
      ownerInfo(ownerInfo),
      settings_(std::move(settings)),
      requests_(std::make_unique<RequestWorker>(*this, nullptr)) {
    assert(!parentSubInfo);
}

Downloader::~Downloader() = default;

void Downloader::SetExtraCAFile(const std::string& path) {
    std::lock_guard guard(gCaFileLock);
    gExtraCaFile = path;
}

std::string Downloader::ExtraCAFile() {
    std::lock_guard guard(gCaFileLock);
    return gExtraCaFile;
}

fs::path Downloader::TargetFolder() const {
    return runFolder_ ? runFolder_->Path() : settings_.TargetFolder(threadNum);
}

platform::FileDescriptor Downloader::OpenTargetFile(const std::string& name, bool truncate) {
    const int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0);
    if (runFolder_) {
        return runFolder_->Open(name, flags);
    }
    const fs::path path = TargetFolder() / name;
    return platform::FileDescriptor(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
}

platform::FileDescriptor Downloader::OpenPartsFile() {
    return runFolder_ ? runFolder_->OpenFile() : platform::FileDescriptor();
}

void Downloader::ProvePart(const PartProof& proof) {
    if (runFolder_) {
        runFolder_->ProveLater(proof);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The download's own requests.

DownloadResult Downloader::innerGet(const DownloadRequest& request) {
    DownloadResult result = requests_->innerGet(request);
    TakeRequestResults();
    return result;
}

DownloadResult Downloader::SingleRequest(const DownloadRequest& request, int& attemptsLeft) {
    DownloadResult result = requests_->SingleRequest(request, attemptsLeft);
    TakeRequestResults();
    return result;
}

void Downloader::TakeRequestResults() {
    statusCode = requests_->StatusCode();
    content = requests_->Content();
    headerFileExt = requests_->HeaderFileExt();
    expectedContentLength = requests_->ExpectedContentLength();
    rangeRefused_ = requests_->RangeRefused();
    rangeStalled_ = requests_->RangeStalled();
}

void Downloader::ResetPartsReceived() {
    std::lock_guard guard(Mutex_Queue);
    partsReceivedSum_ = 0;
}

void Downloader::ReportProgress(int64_t total, int64_t done) {
    if (ownerInfo) {
        ownerInfo->locked_setProgress(total, done);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Small public helpers.

bool Downloader::errorAllowsRetry(int status) {
    return ErrorAllowsRetry(status);
}

std::string Downloader::serverPartOf(const std::string& url) {
    return ServerPartOf(url);
}

std::string Downloader::StatusErrorText(int status, long errorCode, const std::string& message) const {
    return HttpStatusText(status, errorCode, message, settings_.supportEmail);
}

std::vector<std::pair<int64_t, int64_t>> Downloader::Layout(int64_t totalSize) {
    std::vector<std::pair<int64_t, int64_t>> parts;
    const int64_t total = totalSize;
    int64_t partSize = total / 5;
    if (partSize > 750000) {
        partSize = 750000;
    } else if (partSize < 100000) {
        partSize = 100000;
    }
    if (total < partSize) {
        partSize = total;
    }
    int64_t start = 0;
    int64_t used = 0;
    while (used < total) {
        int64_t size = (total - start < partSize) ? total - start + 1 : partSize;
        used += size;
        if (total - used < 20000) {
            used = total;
        }
        parts.emplace_back(start, used);
        start = used + 1;
    }
    return parts;
}

// ---------------------------------------------------------------------------------------------------------
// get and the segmented download.

bool Downloader::addSubDownload(MyDownload* part) {
    std::lock_guard guard(Mutex_Queue);
    part->queued = true;
    partQueue.push_back(part);
    return true;
}

MyDownload* Downloader::getMoreWorkForSubThread(DownloaderSubThreadInfo& record, int64_t continueAt) {
    const bool partEnded = !record.LockedHolds(nullptr);
    MyDownload* part = HandOutPart(record, continueAt);
    if (partEnded) {
        // Idle threads look again at what is left, now that this thread holds its next part.
        {
            std::lock_guard guard(workLock_);
            ++workGeneration_;
        }
        workChanged_.notify_all();
    }
    return part;
}

MyDownload* Downloader::HandOutPart(DownloaderSubThreadInfo& record, int64_t continueAt) {
    std::lock_guard guard(Mutex_Queue);
    MyDownload* part = nullptr;
    if (!StopRequested() && GivenUp() == GiveUp::None) {
        if (continueAt >= 0) {
            auto next = std::find_if(partQueue.begin(), partQueue.end(), [continueAt](const MyDownload* p) {
                return p->rangeStart == continueAt;
            });
            part = next != partQueue.end() ? *next : nullptr;
        }
        if (!part) {
            part = FreshPart(record);
        }
        if (part) {
            TakeFromQueue(part);
        } else {
            // An idle thread takes the second half of the largest rest, once its answer is slow to reach it.
            part = SplitLargestRunningPart();
        }
    }
    // Made current while the queue is locked, so that no other thread takes the part after it meanwhile.
    if (part) {
        record.locked_setDownload(part);
    } else {
        record.init();
    }
    return part;
}

uint64_t Downloader::WorkGeneration() {
    std::lock_guard guard(workLock_);
    return workGeneration_;
}

void Downloader::WaitForWork(uint64_t seen, std::chrono::milliseconds most) {
    std::unique_lock lock(workLock_);
    workChanged_.wait_for(lock, stop_, most, [&] { return workGeneration_ != seen; });
}

bool Downloader::OthersStillFetch(DownloaderSubThreadInfo& record) {
    std::lock_guard guard(Mutex_Queue);
    if (StopRequested() || GivenUp() != GiveUp::None) {
        return false;
    }
    const bool waiting =
        !partQueue.empty() || std::any_of(firstParts_.begin(), firstParts_.end(), [](auto* p) { return p; });
    return waiting || std::any_of(subThreadInfos.begin(), subThreadInfos.end(), [&](const auto& info) {
               return info.get() != &record && info->LockedGetRemaining(segmentedTotal_) > 0;
           });
}

MyDownload* Downloader::FreshPart(DownloaderSubThreadInfo& record) {
    const auto n = static_cast<size_t>(record.threadNum);
    if (n < firstParts_.size() && firstParts_[n]) {
        return std::exchange(firstParts_[n], nullptr);
    }
    MyDownload* best = nullptr;
    int64_t bestBytes = 0;
    for (size_t i = 0; i < partList.size();) {
        if (!partList[i]->queued) {
            ++i;
            continue;
        }
        size_t end = i + 1;  // one past the stretch of waiting parts that starts at i
        while (end < partList.size() && partList[end]->queued &&
               partList[end]->rangeStart == partList[end - 1]->rangeEnd + 1) {
            ++end;
        }
        // A thread whose answer runs on into the stretch keeps its first half, and the second half too
        // while its answer brings that soon: the server sends those bytes to it already.
        const bool runOn = i > 0 && partList[i - 1]->rangeEnd + 1 == partList[i]->rangeStart &&
                           PartInHand(partList[i - 1].get());
        const size_t start = runOn ? i + (end - i) / 2 : i;
        if (runOn && !HolderSlowToReach(partList[i - 1].get(), partList[start]->rangeStart)) {
            i = end;
            continue;
        }
        const int64_t bytes = partList[end - 1]->rangeEnd - partList[start]->rangeStart + 1;
        if (bytes > bestBytes) {
            best = partList[start].get();
            bestBytes = bytes;
        }
        i = end;
    }
    if (!best) {
        // A thread that has not started yet leaves its first part to one that is idle.
        for (MyDownload*& first : firstParts_) {
            if (first) {
                return std::exchange(first, nullptr);
            }
        }
    }
    return best;
}

std::chrono::steady_clock::duration Downloader::TakeOverAhead() {
    // A new request brings its first byte about as late as the quickest answer did: the bytes on their
    // way to the running answer meanwhile are what a take-over would fetch twice, a small share only
    // when it reaches this many such waits ahead.
    constexpr int kFirstByteDelays = 4;
    std::chrono::steady_clock::duration quickest{};
    for (const auto& info : subThreadInfos) {
        const auto delay = info->LockedFirstByteAfter();
        if (delay.count() > 0 && (quickest.count() == 0 || delay < quickest)) {
            quickest = delay;
        }
    }
    // A wait inflated by a busy machine or server says little of the link: it counts up to a bound.
    constexpr std::chrono::milliseconds kMostAhead{250};
    return std::clamp<std::chrono::steady_clock::duration>(kFirstByteDelays * quickest, kTakeOverHorizon,
                                                           kMostAhead);
}

bool Downloader::HolderSlowToReach(const MyDownload* part, int64_t from) {
    const auto ahead = TakeOverAhead();
    return std::any_of(subThreadInfos.begin(), subThreadInfos.end(), [&](const auto& info) {
        return info->LockedHolds(part) && info->LockedSlowToReach(from, ahead);
    });
}

bool Downloader::PartInHand(const MyDownload* part) {
    if (std::find(firstParts_.begin(), firstParts_.end(), part) != firstParts_.end()) {
        return true;
    }
    return std::any_of(subThreadInfos.begin(), subThreadInfos.end(),
                       [part](const auto& info) { return info->LockedHolds(part); });
}

void Downloader::TakeFromQueue(MyDownload* part) {
    part->queued = false;
    partQueue.erase(std::remove(partQueue.begin(), partQueue.end(), part), partQueue.end());
}

int64_t Downloader::RunOnEnd(int64_t partLast) {
    std::lock_guard guard(Mutex_Queue);
    int64_t end = partLast;
    auto next = std::lower_bound(partList.begin(), partList.end(), end + 1,
                                 [](const auto& p, int64_t start) { return p->rangeStart < start; });
    for (; next != partList.end() && (*next)->queued && (*next)->rangeStart == end + 1; ++next) {
        end = (*next)->rangeEnd;
    }
    return end;
}

MyDownload* Downloader::SplitLargestRunningPart() {
    // The smallest part the layout makes is also the smallest piece split off.
    constexpr int64_t kMinPiece = 100000;
    DownloaderSubThreadInfo* largest = nullptr;
    int64_t largestRest = 0;
    for (auto& info : subThreadInfos) {
        const int64_t rest = info->LockedGetRemaining(segmentedTotal_);
        if (rest > largestRest) {
            largest = info.get();
            largestRest = rest;
        }
    }
    // The part went on meanwhile: the split checks again under the record's lock.
    auto best = largest ? largest->LockedSplitRemainder(kMinPiece, segmentedTotal_, TakeOverAhead()) : std::nullopt;
    if (!best) {
        return nullptr;
    }
    auto part = std::make_unique<MyDownload>();
    part->id = static_cast<int>(partList.size());
    part->url = partList.front()->url;
    part->rangeStart = best->first;
    part->rangeEnd = best->second;
    MyDownload* raw = part.get();
    auto at = std::find_if(partList.begin(), partList.end(),
                           [&](const auto& p) { return p->rangeStart > raw->rangeStart; });
    partList.insert(at, std::move(part));
    DLOG("part %d takes bytes %lld-%lld", raw->id, static_cast<long long>(raw->rangeStart),
         static_cast<long long>(raw->rangeEnd));
    return raw;
}

void Downloader::GiveUpDownload(GiveUp reason) {
    GiveUp none = GiveUp::None;
    if (giveUp_.compare_exchange_strong(none, reason)) {
        DLOG("the download gives up (%d)", static_cast<int>(reason));
    }
}

std::string Downloader::GiveUpText(GiveUp reason) const {
    switch (reason) {
        case GiveUp::NoProgress:
            return NoProgressText();
        case GiveUp::FileChanged:
            return kFileChangedText;
        case GiveUp::TooSlow:
            return "Error downloading page. The server sent less than " +
                   std::to_string(settings_.minimumRateBytesPerSecond) + " bytes a second for " +
                   std::to_string(settings_.minimumRateWindowSeconds) + " seconds.";
        case GiveUp::None:
            break;
    }
    return {};
}

void Downloader::StartRateWindow() {
    std::lock_guard guard(rateLock_);
    rateWindowStart_ = std::chrono::steady_clock::now();
    rateWindowBytes_ = 0;
}

void Downloader::NoteTransferred(int64_t bytes) {
    const int64_t rate = settings_.minimumRateBytesPerSecond;
    const int64_t seconds = settings_.minimumRateWindowSeconds;
    if (rate <= 0 || seconds <= 0) {
        return;
    }
    std::lock_guard guard(rateLock_);
    const auto now = std::chrono::steady_clock::now();
    if (rateWindowStart_ == std::chrono::steady_clock::time_point{}) {
        rateWindowStart_ = now;  // a request made without get() measures from its own start
    }
    rateWindowBytes_ += bytes;
    if (now - rateWindowStart_ < std::chrono::seconds(seconds)) {
        return;
    }
    if (rateWindowBytes_ < rate * seconds) {
        GiveUpDownload(GiveUp::TooSlow);
        return;
    }
    rateWindowStart_ = now;  // the next window is measured on its own
    rateWindowBytes_ = 0;
}

void Downloader::SubHTTPReceiveProgress(int64_t delta) {
    std::lock_guard guard(Mutex_Queue);
    partsReceivedSum_ += delta;
    if (ownerInfo) {
        try {
            ownerInfo->locked_setProgress(expectedContentLength, partsReceivedSum_);
        } catch (const std::exception& e) {
            DLOG("progress report failed: %s", e.what());
        }
    }
}

int64_t Downloader::partsReceivedSum() const {
    std::lock_guard guard(Mutex_Queue);
    return partsReceivedSum_;
}

DownloadResult Downloader::get(const DownloadRequest& request) {
    DLOG("BEGIN [%s] [%s]", request.url.c_str(), request.saveToFilename.c_str());
    int attemptsLeft = settings_.attempts;
    requests_->ResetProgressAllowance();  // a new download starts with the whole allowance
    giveUp_ = GiveUp::None;
    probedVersion_ = {};
    StartRateWindow();
    std::string name = request.saveToFilename;
    if (!name.empty()) {
        // The save-as name may come from the server's answer: only its safe base name is used.
        auto safe = SafeServerFileName(name);
        if (!safe) {
            statusCode = 599;
            DownloadResult refused;
            refused.error =
                "Error downloading page. Refused the file name \"" + request.saveToFilename + "\".";
            DLOG("END %s", refused.error.c_str());
            return refused;
        }
        name = *safe;
    }
    const auto [base, ext] = SplitExtension(name);
    DownloadRequest clean = request;
    clean.url = request.url.substr(0, request.url.find('#'));

    DownloadResult result;
    for (int version = 1;; ++version) {
        result = GetOneVersion(clean, base, ext, attemptsLeft);
        if (GivenUp() != GiveUp::FileChanged || StopRequested()) {
            break;
        }
        if (version == kVersionsTried) {
            result.error = kFileChangedAgainText;
            break;
        }
        // Nothing of the old version is kept: the new one is probed and fetched from its start.
        DLOG("the file changed on the server: starting over");
        giveUp_ = GiveUp::None;
        probedVersion_ = {};
        requests_->ResetProgressAllowance();
        attemptsLeft = settings_.attempts;
        StartRateWindow();
    }
    result = requests_->FailWhenStopped(std::move(result));
    DLOG("END result=%d [%s]", result.ok ? 1 : 0, result.savedPath.c_str());
    return result;
}

DownloadResult Downloader::GetOneVersion(const DownloadRequest& clean, const std::string& base,
                                         std::string ext, int& attemptsLeft) {
    int64_t probedLength = 0;
    bool segmented = false;
    DownloadResult probeRedirect;

    if (!base.empty() && useThreads) {
        DownloadRequest probe = clean;
        probe.saveToFilename = kProbeName;
        probe.rangeEnd = 0;
        probe.rangeStart = 0;
        DownloadResult probed = SingleRequest(probe, attemptsLeft);
        if (!probed.ok || StopRequested()) {
            DLOG("probe failed [%s]", probed.error.c_str());
            probed.ok = false;
            probed.savedPath.clear();
            return probed;
        }
        probeRedirect.tempRedirect = probed.tempRedirect;
        probeRedirect.redirectedTo = probed.redirectedTo;
        probedLength = expectedContentLength;
        // Parts are only ever tied together by the first answer's validator: without one, no range
        // answer can be shown to be of the same version, and the file comes in one plain request.
        segmented =
            probedLength > 0 && requests_->ProbeRangeHonoured() && !probedVersion_.IfRangeValue().empty();
        DLOG("probed length %lld, validator [%s]", static_cast<long long>(probedLength),
             probedVersion_.IfRangeValue().c_str());
        if (segmented && ownerInfo) {
            ownerInfo->locked_setProgress(probedLength, 0);
        }
        if (!headerFileExt.empty()) {
            ext = headerFileExt;
        }
    }

    if (useThreads && !base.empty()) {
        // What runs that died (killed, crashed) left is resumed by the segmented download when it is of
        // the probed version; the rest goes now, never kept for good.
        if (segmented) {
            runFolder_ = PartsFolder::AdoptDeadRun(settings_.TargetFolder(threadNum),
                                                   ResumableVersion(clean.url, probedLength), stop_);
        }
        PartsFolder::RemoveDeadRuns(fs::path(settings_.personalFolder) / "temp", stop_);
    }
    if (segmented) {
        DownloadResult parts = SegmentedDownload(clean.url, base, ext, probedLength);
        parts.tempRedirect = probeRedirect.tempRedirect;  // the parts report the probe's redirect
        parts.redirectedTo = probeRedirect.redirectedTo;
        if (parts.ok || StopRequested() || !RangesFailed()) {
            DLOG("segmented download ok=%d", parts.ok ? 1 : 0);
            return parts;
        }
        // Once, before the download fails: one plain request for the whole file.
        DLOG("ranges refused (%d) or bringing nothing: one whole request instead", rangeRefused_ ? 1 : 0);
        giveUp_ = GiveUp::None;
        requests_->ResetProgressAllowance();
    }
    attemptsLeft = std::max(attemptsLeft, 1);
    if (useThreads && !base.empty()) {
        return WholeFile(clean, base, ext, probedLength, attemptsLeft);
    }
    DownloadRequest whole = clean;
    whole.saveToFilename = base;
    return SingleRequest(whole, attemptsLeft);
}

DownloadResult Downloader::WholeFile(const DownloadRequest& clean, const std::string& base,
                                     const std::string& ext, int64_t probedLength, int& attemptsLeft) {
    DownloadResult result;
    const fs::path folder = settings_.TargetFolder(threadNum);
    // Written in a run folder of its own, as parts are: a run that dies half-way leaves nothing for good.
    runFolder_ = PartsFolder::Create(folder, "", result.error, stop_);
    if (!runFolder_) {
        return result;
    }
    // The file gets the name the parts, put together, would have had.
    DownloadRequest whole = clean;
    whole.saveToFilename = base + ext;
    result = SingleRequest(whole, attemptsLeft);
    CheckProbedLength(result, probedLength);
    if (result.ok && !StopRequested()) {
        const fs::path final = FreeResultName(folder, base, ext);
        result.ok = MoveIntoPlace(result.savedPath, final, result.error);
        result.savedPath = result.ok ? final.string() : std::string();
    }
    runFolder_.reset();
    return result;
}

bool Downloader::RangesFailed() const {
    const GiveUp reason = GivenUp();
    if (reason != GiveUp::None && reason != GiveUp::NoProgress) {
        return false;  // a changed file, a trickle: a whole request cannot help
    }
    return rangeRefused_ || rangeStalled_ || reason == GiveUp::NoProgress;
}

void Downloader::CheckProbedLength(DownloadResult& result, int64_t probedLength) const {
    if (result.ok && probedLength > 0) {
        result.ok = CheckFileLength(result.savedPath, probedLength, result.error);
    }
}

DownloadResult Downloader::SegmentedDownload(const std::string& url, const std::string& base,
                                             const std::string& ext, int64_t totalSize) {
    DownloadResult result;
    const fs::path folder = settings_.TargetFolder(threadNum);
    std::vector<PartProof> kept;
    if (runFolder_) {
        kept = runFolder_->TakePieces(totalSize);  // what a dead run of this version left
    } else {
        runFolder_ = PartsFolder::Create(folder, ResumableVersion(url, totalSize), result.error, stop_);
        if (!runFolder_) {
            return result;
        }
    }
    // The parts go straight into one file at their places: nothing is copied once the last byte is in.
    if (runFolder_->PrepareFile(totalSize, result.error)) {
        LayOutParts(url, totalSize, kept);
        result.ok = FetchParts(url);
    }

    // Check.
    rangeRefused_ = false;
    rangeStalled_ = false;
    for (const auto& part : partList) {
        rangeRefused_ = rangeRefused_ || part->rangeRefused;
        rangeStalled_ = rangeStalled_ || part->rangeStalled;
        if (!part->ok && result.error.empty()) {
            result.error = part->error;  // the first failed part tells the user why
        }
    }
    if (GivenUp() != GiveUp::None) {
        result.error = GiveUpText(GivenUp());  // the cause, not a part that stopped because of it
    }
    if (result.ok && !EveryByteWritten(totalSize)) {
        result.ok = false;
        result.error = "Error downloading page. A part of the file did not arrive whole.";
    }

    // Move into place; a stopped download never puts a file there.
    if (result.ok && !StopRequested()) {
        const fs::path final = FreeResultName(folder, base, ext);
        result.ok = runFolder_->MoveFileTo(final, totalSize, result.error);
        if (result.ok) {
            result.savedPath = final.string();
        }
    }

    // Release.
    partList.clear();
    runFolder_.reset();
    return result;
}

bool Downloader::EveryByteWritten(int64_t totalSize) const {
    // The parts lie in range order, each right after the one before (a split part's new end included).
    int64_t next = 0;
    for (const auto& part : partList) {
        const int64_t last = std::min(part->rangeEnd, totalSize - 1);
        if (!part->ok || part->rangeStart != next || part->written != last - part->rangeStart + 1) {
            DLOG("part %d (%lld-%lld) holds %lld bytes", part->id, static_cast<long long>(part->rangeStart),
                 static_cast<long long>(last), static_cast<long long>(part->written));
            return false;
        }
        next = last + 1;
    }
    return next == totalSize;
}

std::string Downloader::ResumableVersion(const std::string& url, int64_t totalSize) const {
    const std::string& etag = probedVersion_.etag;
    if (etag.empty() || etag.starts_with("W/") || totalSize <= 0) {
        return {};  // only a strong validator proves that the bytes of two runs are of one version
    }
    return url + "\n" + etag + "\n" + std::to_string(totalSize);
}

void Downloader::LayOutParts(const std::string& url, int64_t totalSize, const std::vector<PartProof>& kept) {
    partList.clear();
    segmentedTotal_ = totalSize;
    const auto layout = Layout(totalSize);
    auto add = [&](int64_t first, int64_t last, const PartProof* piece) {
        auto part = std::make_unique<MyDownload>();
        part->id = static_cast<int>(partList.size());
        part->url = url;
        part->rangeStart = first;
        part->rangeEnd = last;
        if (piece) {
            part->ok = part->done = true;
            part->written = piece->Length();
        } else {
            addSubDownload(part.get());
        }
        partList.push_back(std::move(part));
    };
    // The bytes still missing, cut where the layout's parts start (the last part ends at the length
    // itself, as the layout's does).
    auto addMissing = [&](int64_t first, int64_t last) {
        for (auto [start, end] : layout) {
            if (std::max(first, start) <= std::min(last, end)) {
                add(std::max(first, start), std::min(last, end), nullptr);
            }
        }
    };
    int64_t next = 0;
    int64_t keptBytes = 0;
    for (const PartProof& piece : kept) {
        const int64_t first = piece.First();
        if (first > next) {
            addMissing(next, first - 1);
        }
        add(first, first + piece.Length() - 1, &piece);
        next = first + piece.Length();
        keptBytes += piece.Length();
    }
    if (next < totalSize) {
        addMissing(next, totalSize);
    }
    if (keptBytes > 0) {
        DLOG("resuming: %lld bytes kept from a dead run", static_cast<long long>(keptBytes));
        SubHTTPReceiveProgress(keptBytes);
    }
}

bool Downloader::FetchParts(const std::string& url) {
    DLOG("BEGIN %zu parts of [%s]", partList.size(), url.c_str());
    {
        // Made before any thread runs; the split of running parts reads them under Mutex_Queue.
        std::lock_guard guard(Mutex_Queue);
        subThreadInfos.clear();
        for (int i = 0; i < kPartThreads; ++i) {
            subThreadInfos.push_back(std::make_unique<DownloaderSubThreadInfo>(i, this));
        }
        // Each thread starts at its own share of the file, spread evenly, and its answer runs on through
        // the parts up to the next thread's start: one request per share instead of one per part.
        firstParts_.assign(kPartThreads, nullptr);
        std::vector<MyDownload*> waiting;
        for (const auto& part : partList) {
            if (part->queued) {
                waiting.push_back(part.get());
            }
        }
        const size_t count = waiting.size();
        const size_t threads = std::min<size_t>(kPartThreads, count);
        for (size_t t = 0; t < threads; ++t) {
            firstParts_[t] = waiting[t * count / threads];
            TakeFromQueue(firstParts_[t]);
        }
    }
    std::vector<std::unique_ptr<DownloaderSubThread>> threads;
    for (auto& info : subThreadInfos) {
        threads.push_back(std::make_unique<DownloaderSubThread>(*info));
    }
    for (auto& t : threads) {
        t->Start();
    }
    // Each part ends within the client's time-outs; a part that takes long (a big file on a slow link) is
    // logged at every bound and waited for again, since its thread must be joined before its state goes.
    for (auto& t : threads) {
        while (!t->WaitFor(kJoinLogIntervalMs)) {
            DLOG("part thread %s still running", t->Name().c_str());
        }
    }
    threads.clear();
    {
        std::lock_guard guard(Mutex_Queue);
        subThreadInfos.clear();
        firstParts_.clear();
        // Parts that no thread took (a stop, a give-up) go with the part list.
        for (MyDownload* part : partQueue) {
            part->queued = false;
        }
        partQueue.clear();
    }
    bool result = true;
    for (const auto& part : partList) {
        if (!part->ok) {
            DLOG("part %d failed", part->id);
            result = false;
            break;
        }
    }
    DLOG("END result=%d", result ? 1 : 0);
    return result;
}

}  // namespace pollwick
