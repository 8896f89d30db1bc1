// Pollwick's only network client: `get` fetches one URL into memory or a file. A download with threads
// probes the file's length and version, fetches it in parts through five part threads, each writing into
// one file at its place, or falls back to one plain request; the downloader coordinates that: the plan of
// parts, the part folder, the check of the whole, the progress totals, the give-up and the cancel. Each request (its attempts, file,
// progress and retries) runs in a RequestWorker: the downloader's own, or a part thread's (the part threads:
// DownloaderParts.h). A downloader is used by the thread that calls get(), and its part threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pollwick/DownloadSettings.h"
#include "pollwick/DownloaderParts.h"
#include "pollwick/GWException.h"
#include "pollwick/HttpAnswer.h"
#include "pollwick/PartsFolder.h"
#include "pollwick/RequestOwner.h"

namespace pollwick {

class RequestWorker;

// Receives a download's progress; the download worker's status record implements it. Called from the
// downloader's own threads, so an implementation takes its own lock.
class DownloadProgressSink {
public:
    virtual ~DownloadProgressSink() = default;
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    virtual void locked_setProgress(int64_t total, int64_t done) = 0;
};

class Downloader : public PartsOwner {
public:
    static constexpr int kPartThreads = 5;
    // An idle thread takes bytes over from a running answer only when that answer would need longer
    // than this (and than a few of its round trips) to reach them: sooner, the answer brings them about
    // as fast, and its bytes on the way would come twice.
    static constexpr std::chrono::milliseconds kTakeOverHorizon{20};
    // How many versions of a file a download takes in turn when the file changes on the server while it
    // is fetched: it starts over once with the new one.
    static constexpr int kVersionsTried = 2;

    // parentSubInfo stays null: a part runs in its part thread's RequestWorker, never in a downloader.
    Downloader(int threadNum, bool useThreads, DownloadProgressSink* ownerInfo,
               DownloaderSubThreadInfo* parentSubInfo, DownloadSettings settings);
    ~Downloader() override;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    // The entry point of every download: a single request (memory, or a file without threads) repeated up
    // to the Attempts setting, or a probe followed by a segmented download.
    DownloadResult get(const DownloadRequest& request);

    // One logical request with its attempts and fallbacks (RequestWorker::innerGet), made by the
    // downloader's own worker. A file target goes into the target folder.
    DownloadResult innerGet(const DownloadRequest& request);

    static bool errorAllowsRetry(int status);
    // Scheme, host and the "/" after the host; a URL without a path comes back whole.
    static std::string serverPartOf(const std::string& url);
    // NOLINTEND(readability-identifier-naming)
    // The user-readable text of an HTTP error status; other statuses get the generic socket-error text.
    std::string StatusErrorText(int status, long errorCode, const std::string& message) const override;
    // The byte ranges (first byte, end as sent) that a file of totalSize bytes is fetched in.
    static std::vector<std::pair<int64_t, int64_t>> Layout(int64_t totalSize);
    // A CA file trusted besides the system's CAs (empty: none). For tests and private servers.
    static void SetExtraCAFile(const std::string& path);
    static std::string ExtraCAFile();

    // Lets another thread stop this downloader's work: a running transfer ends within about a second, no
    // further request, part or pause starts, whatever was written is removed, and get() fails with the
    // error "Cancelled". Set it before get(); the workers of the download stop with it.
    void SetStopToken(std::stop_token token) { stop_ = std::move(token); }
    const DownloadSettings& Settings() const override { return settings_; }

    // Results read by the callers.
    int statusCode = 0;                 // of the last request; 599 for internal failures
    std::string content;                // the last response read into memory
    std::string headerFileExt;          // extension (with dot) of a Content-Disposition file name
    int64_t expectedContentLength = 0;  // Content-Length, or the total of a Content-Range

    int64_t partsReceivedSum() const;  // NOLINT(readability-identifier-naming): handed-down name
    // The last request asked for a byte range and the server answered something else.
    bool RangeRefused() const { return rangeRefused_; }
    // The last request asked for a byte range and gave up because its requests brought nothing new.
    bool RangeStalled() const { return rangeStalled_; }
    // The private folder of the running download with threads, parted or whole (empty outside one).
    std::filesystem::path RunFolder() const {
        return runFolder_ ? runFolder_->Path() : std::filesystem::path();
    }
    // The version of the file that the download's first answer (the probe's) named.
    const FileVersion& ProbedVersion() const override { return probedVersion_; }
    GiveUp GivenUp() const override { return giveUp_.load(); }

    bool addSubDownload(MyDownload* part);  // NOLINT(readability-identifier-naming): handed-down name

    // What the part threads reach of the download (PartsOwner).
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    MyDownload* getMoreWorkForSubThread(DownloaderSubThreadInfo& record, int64_t continueAt) override;
    bool OthersStillFetch(DownloaderSubThreadInfo& record) override;
    uint64_t WorkGeneration() override;
    void WaitForWork(uint64_t seen, std::chrono::milliseconds most) override;
    platform::FileDescriptor OpenPartsFile() override;
    bool PartsResumable() const override { return runFolder_ && runFolder_->Resumable(); }
    void ProvePart(const PartProof& proof) override;
    int64_t RunOnEnd(int64_t partLast) override;
    void SubHTTPReceiveProgress(int64_t delta) override;

    // What the download's workers (RequestWorker) reach of it.
    std::string TrustedCAFile() const override { return ExtraCAFile(); }
    const std::stop_token& StopToken() const override { return stop_; }
    void GiveUpDownload(GiveUp reason) override;
    std::string GiveUpText(GiveUp reason) const override;
    void SetProbedVersion(FileVersion version) override { probedVersion_ = std::move(version); }
    bool UsesThreads() const override { return useThreads; }
    std::filesystem::path TargetFolder() const override;
    platform::FileDescriptor OpenTargetFile(const std::string& name, bool truncate) override;
    void ReportProgress(int64_t total, int64_t done) override;
    void ResetPartsReceived() override;
    void NoteTransferred(int64_t bytes) override;

private:
    // Steps of get.
    // Probe and download of one version of the file; GivenUp() tells afterwards whether it changed.
    DownloadResult GetOneVersion(const DownloadRequest& clean, const std::string& base, std::string ext,
                                 int& attemptsLeft);
    // The segmented download failed because ranges did not work: refused, or bringing nothing new until
    // the download gave up. One whole request may still get the file.
    bool RangesFailed() const;
    // The file of a download with threads in one whole request, written in a run folder and moved into
    // place once it has the probed length.
    DownloadResult WholeFile(const DownloadRequest& clean, const std::string& base, const std::string& ext,
                             int64_t probedLength, int& attemptsLeft);
    // A whole file fetched after a probe must have the probed length.
    void CheckProbedLength(DownloadResult& result, int64_t probedLength) const;
    void StartRateWindow();
    // The own worker's SingleRequest; its results become the downloader's.
    DownloadResult SingleRequest(const DownloadRequest& request, int& attemptsLeft);
    void TakeRequestResults();
    // Layout, fetch, check, move into place and release; RangeRefused() and RangeStalled() tell afterwards
    // whether a part's range was refused or stopped bringing anything.
    DownloadResult SegmentedDownload(const std::string& url, const std::string& base, const std::string& ext,
                                     int64_t totalSize);
    // What the parts of this download are of, for a later run to resume them by: the address, the
    // probe's strong ETag and the length; empty when there is no strong ETag.
    std::string ResumableVersion(const std::string& url, int64_t totalSize) const;
    // The parts of a file of totalSize bytes: the pieces a dead run left, done, and the bytes still
    // missing, cut where the layout's parts start.
    void LayOutParts(const std::string& url, int64_t totalSize, const std::vector<PartProof>& kept);
    // Every part is ok and its bytes, one part after the other, fill the file of totalSize bytes.
    bool EveryByteWritten(int64_t totalSize) const;
    bool FetchParts(const std::string& url);
    // getMoreWorkForSubThread without the wake of idle threads.
    MyDownload* HandOutPart(DownloaderSubThreadInfo& record, int64_t continueAt);
    // Under Mutex_Queue: the part a thread with nothing to continue starts with. Each thread first gets
    // its share of the file spread evenly; later the middle of the longest stretch of waiting parts
    // (its start when no thread runs on into it).
    MyDownload* FreshPart(DownloaderSubThreadInfo& record);
    // Under Mutex_Queue: some thread holds the part, or will start with it.
    bool PartInHand(const MyDownload* part);
    // Under Mutex_Queue: the thread that holds part runs an answer that reaches byte from only after
    // kTakeOverHorizon; taking that byte over then pays for a request of its own.
    bool HolderSlowToReach(const MyDownload* part, int64_t from);
    // Under Mutex_Queue: how far ahead of a running answer bytes must lie to be taken over: four times
    // the quickest wait for a first byte, from kTakeOverHorizon to a quarter of a second.
    std::chrono::steady_clock::duration TakeOverAhead();
    void TakeFromQueue(MyDownload* part);
    // Under Mutex_Queue: a new part made of the unfetched half of the running part with most bytes left,
    // when its answer is slow to reach that half; null otherwise.
    MyDownload* SplitLargestRunningPart();
    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    const bool useThreads;
    const int threadNum;
    DownloadProgressSink* const ownerInfo;
    // NOLINTEND(readability-identifier-naming)
    const DownloadSettings settings_;
    std::stop_token stop_;                     // never stops unless the owner set one
    std::unique_ptr<RequestWorker> requests_;  // the probe, whole files and answers in memory

    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    mutable std::mutex Mutex_Queue;        // guards partQueue, partList while parts run,
                                           // partsReceivedSum_ and the split of running parts
    std::deque<MyDownload*> partQueue;     // NOLINT(readability-identifier-naming): handed-down name
    std::vector<MyDownload*> firstParts_;  // per thread number, until taken: where each thread starts
    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    std::vector<std::unique_ptr<MyDownload>> partList;
    std::vector<std::unique_ptr<DownloaderSubThreadInfo>> subThreadInfos;  // while parts run
    // NOLINTEND(readability-identifier-naming)
    int64_t partsReceivedSum_ = 0;
    int64_t segmentedTotal_ = 0;  // length of the file being fetched in parts
    std::atomic<GiveUp> giveUp_{GiveUp::None};
    std::mutex workLock_;                     // guards workGeneration_
    std::condition_variable_any workChanged_;  // a part ended
    uint64_t workGeneration_ = 0;
    FileVersion probedVersion_;  // written before the part threads start
    std::mutex rateLock_;        // guards the rate window below
    std::chrono::steady_clock::time_point rateWindowStart_{};
    int64_t rateWindowBytes_ = 0;
    std::unique_ptr<PartsFolder> runFolder_;  // locked while a download with threads runs

    // Of the last request, its worker's or the parts'.
    bool rangeRefused_ = false;  // a range was not answered as asked
    bool rangeStalled_ = false;  // a range stopped bringing anything
};

}  // namespace pollwick
