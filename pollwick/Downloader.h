// Pollwick's only network client: one URL into memory, a file, a byte range of a file or a two-byte length
// probe, with the retries and fallbacks of one logical request; and `get`, which fetches a file in parts
// through five part threads and merges them in order (the part threads and the merge: DownloaderParts.h).
// A downloader is used by the thread that calls get(), and its part threads.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "pollwick/DownloadSettings.h"
#include "pollwick/DownloaderParts.h"
#include "pollwick/HttpAnswer.h"
#include "pollwick/HttpClient.h"
#include "pollwick/PartsFolder.h"

namespace pollwick {

// The general failure of the download code.
class GWException : public std::runtime_error {
public:
    explicit GWException(const std::string& message) : std::runtime_error(message) {}
};

// A page or file could not be downloaded. Deliberately not a GWException: callers tell the two apart.
class GWSiteCheckException : public std::runtime_error {
public:
    explicit GWSiteCheckException(const std::string& message) : std::runtime_error(message) {}
};

// Receives a download's progress; the download worker's status record implements it. Called from the
// downloader's own threads, so an implementation takes its own lock.
class DownloadProgressSink {
public:
    virtual ~DownloadProgressSink() = default;
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    virtual void locked_setProgress(int64_t total, int64_t done) = 0;
};

// What one request asks for.
struct DownloadRequest {
    std::string url;
    // Empty: the answer is read into memory (`content`); Downloader::kProbeName: the first two bytes only,
    // for the length; anything else: a file of that name.
    std::string saveToFilename;
    std::string sitePassword;  // with siteUserName, basic authentication when the user name is not empty
    std::string siteUserName;
    // A byte range is asked for when rangeStart >= 0 and rangeEnd > 0 (rangeEnd inclusive, as sent).
    int64_t rangeEnd = -1;
    int64_t rangeStart = -1;
};

// What it gave.
struct DownloadResult {
    bool ok = false;
    std::string savedPath;             // the file written
    std::string error;                 // user-readable, when it failed
    bool lastErrorAllowsRetry = true;  // false: asking again cannot help
    bool tempRedirect = false;         // redirected by a 302 or 307
    std::string redirectedTo;          // where a redirect led, made absolute
};

class Downloader : private HttpClient::Listener {
public:
    static constexpr int kPartThreads = 5;
    static constexpr const char* kProbeName = "@DUMMY@";
    // No answer held in memory (the update check's, the probe's) is larger than this.
    static constexpr size_t kAnswerLimit = 1 << 20;
    // Broken requests of one part (or of one whole file) that did not move it forward enough, before the
    // download is given up. A request moved it forward enough when it brought kProgressBytes, or a
    // quarter of what was still missing when less than four times that was.
    static constexpr int kNoProgressLimit = 10;
    static constexpr int64_t kProgressBytes = 64 * 1024;
    // How many versions of a file a download takes in turn when the file changes on the server while it
    // is fetched: it starts over once with the new one.
    static constexpr int kVersionsTried = 2;
    // Pause before resuming a broken request: doubles from the first to the last value.
    static constexpr int kFirstBackOffMs = 100;
    static constexpr int kLastBackOffMs = 5000;

    // A part downloader (parentSubInfo with an owner) is given its owner's settings.
    Downloader(int threadNum, bool useThreads, DownloadProgressSink* ownerInfo,
               DownloaderSubThreadInfo* parentSubInfo, DownloadSettings settings);
    ~Downloader() override;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    // The entry point of every download: a single request (memory, or a file without threads) repeated up
    // to the Attempts setting, or a probe followed by a segmented download.
    DownloadResult get(const DownloadRequest& request);

    // One logical request with its attempts and fallbacks, each attempt prepared, transferred and
    // classified. A file target goes into the target folder.
    DownloadResult innerGet(const DownloadRequest& request);

    static bool errorAllowsRetry(int status);
    // Scheme, host and the "/" after the host; a URL without a path comes back whole.
    static std::string serverPartOf(const std::string& url);
    // NOLINTEND(readability-identifier-naming)
    // The user-readable text of an HTTP error status; other statuses get the generic socket-error text.
    std::string StatusErrorText(int status, long errorCode, const std::string& message) const;
    // The byte ranges (first byte, end as sent) that a file of totalSize bytes is fetched in.
    static std::vector<std::pair<int64_t, int64_t>> Layout(int64_t totalSize);
    // A CA file trusted besides the system's CAs (empty: none). For tests and private servers.
    static void SetExtraCAFile(const std::string& path);

    // Lets another thread stop this downloader's work: a running transfer ends within about a second, no
    // further request, part or pause starts, whatever was written is removed, and get() fails with the
    // error "Cancelled". Set it before get(); part downloaders take their parent's token.
    void SetStopToken(std::stop_token token) { stop_ = std::move(token); }
    const DownloadSettings& Settings() const { return settings_; }
    bool StopRequested() const { return stop_.stop_requested(); }

    bool addSubDownload(MyDownload* part);  // NOLINT(readability-identifier-naming): handed-down name
    // The next part for the thread of record, made the record's current part; null when none is left.
    // continueAt is the first byte the thread's paused answer would go on with (-1: none): a waiting part
    // that starts there is taken first, so the answer goes on without a new request.
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    MyDownload* getMoreWorkForSubThread(DownloaderSubThreadInfo& record, int64_t continueAt = -1);
    // The last byte a request of a part that ends at partLast may ask for: the end of the waiting parts
    // that follow it without a gap, which its answer then brings too.
    int64_t RunOnEnd(int64_t partLast);
    // The first byte of the paused answer this client could go on with; -1 when it has none.
    int64_t CarriedNextByte() const { return carried_.live ? carried_.nextByte : -1; }
    void SubHTTPReceiveProgress(int64_t delta);
    // Counts a broken request of this downloader's part that did not move it forward enough; false once
    // the part has had kNoProgressLimit of them, which gives up the whole download.
    bool NoteRequestWithoutProgress();
    // Why the whole download (the root's) stops early, when it does: none, a part that kept breaking, a
    // file that changed on the server, or a transfer slower than the settings' minimum rate.
    enum class GiveUp { None, NoProgress, FileChanged, TooSlow };
    GiveUp GivenUp() const { return giveUp_.load(); }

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
    std::filesystem::path RunFolder() const { return runFolder_ ? runFolder_->Path() : std::filesystem::path(); }
    // The version of the file that the download's first answer (the probe's) named.
    const FileVersion& ProbedVersion() const { return probedVersion_; }

private:
    enum class Target { Memory, Probe, File };
    enum class Abort { None, BadRedirect, RangeRefused, Encoded, TooLarge, FileChanged, WriteFailed };
    struct Attempt;
    struct RequestRun;
    // An answer paused where the part it filled ends, while its connection stays open: its next bytes are
    // the start of the part that follows, and the thread's next request for that part continues it
    // instead of asking anew.
    struct CarriedAnswer {
        bool live = false;
        std::string url;
        int64_t nextByte = -1;    // the first byte not written yet
        int64_t askedEnd = -1;    // as the request asked
        int64_t answerLast = -1;  // the last byte the answer brings
        int64_t rangeTotal = -1;
        long status = 0;
        size_t redelivered = 0;      // bytes at the start of the paused delivery that went to the last part
        int64_t countedForRate = 0;  // of the answer, for the download's rate
    };
    struct SlistDeleter {
        void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    };
    struct FileCloser {
        void operator()(FILE* f) const { fclose(f); }
    };
    using FilePtr = std::unique_ptr<FILE, FileCloser>;

    // Request settings.
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    void init(const std::string& url, const std::string& siteUserName, const std::string& sitePassword);
    void ApplyHeaders(const std::string& acceptEncoding, const std::string& range,
                      const std::string& ifRange);
    void ApplyProxy(const std::string& url);
    void ApplyTls();

    // Steps of innerGet: the target, then per attempt prepare (false: no transfer, the request is over),
    // transfer and classify (what the outcome means for the request and whether another attempt follows).
    bool PrepareFileTarget(const std::string& saveToFilename, DownloadResult& result);
    bool PrepareAttempt(RequestRun& run, Attempt& a, FilePtr& file);
    CURLcode Transfer(RequestRun& run, Attempt& a, FILE* file);
    void Classify(RequestRun& run, const Attempt& a, CURLcode code, FILE* file);
    void ClassifyAbort(RequestRun& run, const Attempt& a);
    void ClassifyErrorStatus(RequestRun& run, const Attempt& a);
    void ClassifyBrokenTransfer(RequestRun& run, const Attempt& a, CURLcode code, FILE* file);
    void ClassifyCompleted(RequestRun& run, const Attempt& a);
    void ReportRedirect(const std::string& url, DownloadResult& result);

    // The client's transfer and what the downloader does with its answer. Perform runs one answer until
    // it ends or, on a part, until the part is full while the answer brings more (kept as carried_); with
    // continued, it resumes carried_ instead of sending a request.
    CURLcode Perform(const std::string& url, FILE* file, bool continued);
    bool OnHeaders(long status, const std::string& reason, const std::vector<std::string>& lines) override;
    size_t OnBody(const char* data, size_t n) override;
    bool OnProgress(int64_t total, int64_t received) override;
    // Whether the first attempt of request can go on with the carried answer, and taking it over.
    bool CanContinueCarried(const DownloadRequest& request) const;
    void ContinueCarried(const DownloadRequest& request, Attempt& a);
    // Ends a carried answer that no part continues; its connection is closed.
    void DropCarried();
    size_t WriteToFile(Attempt& a, const char* data, size_t n);
    bool HeadersComplete();
    std::string RequestEncoding() const;
    void HTTPReceiveResponse(const std::vector<std::string>& lines);
    void HTTPReceiveProcess(int64_t total, int64_t received);
    bool CheckRangeAnswer(const std::vector<std::string>& lines);
    // False (and the attempt aborted) when the answer is of another version than the probed one.
    bool CheckSameVersion(const std::vector<std::string>& lines);
    // The validator that ties a continuation of the file to the bytes already written: the probe's, else
    // the first answer's of this request; empty when there is none, and the file then starts again.
    std::string ContinuationValidator() const;
    // Empties the file of a whole request that starts again from its first byte; false when it cannot.
    bool RestartWholeFile(FILE* file);
    bool RedirectAllowed(const std::string& location) const;

    // Steps of get.
    std::filesystem::path TargetFolder() const;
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
    // The root's give-up reason is set once; later reasons do not replace it.
    void GiveUpDownload(GiveUp reason);
    // Counts bytes that reached the download (from any of its requests); sets TooSlow when a whole window
    // of the settings brought fewer than the minimum rate allows.
    void NoteTransferred(int64_t bytes);
    void StartRateWindow();
    std::string GiveUpText(GiveUp reason) const;
    // innerGet repeated while it fails, attempts are left and a retry may help, a second apart.
    DownloadResult SingleRequest(const DownloadRequest& request, int& attemptsLeft);
    // Layout, fetch, check, merge and release; RangeRefused() and RangeStalled() tell afterwards whether a
    // part's range was refused or stopped bringing anything.
    DownloadResult SegmentedDownload(const std::string& url, const std::string& base, const std::string& ext,
                                     int64_t totalSize);
    // What the parts of this download are of, for a later run to resume them by: the address, the
    // probe's strong ETag and the length; empty when there is no strong ETag.
    std::string ResumableVersion(const std::string& url, int64_t totalSize) const;
    // The parts of a file of totalSize bytes: the pieces a dead run left, done, and the bytes still
    // missing, cut where the layout's parts start.
    void LayOutParts(const std::string& url, int64_t totalSize, const std::vector<PartsFolder::Piece>& kept);
    bool FetchParts(const std::string& url);
    // Under Mutex_Queue: the part a thread with nothing to continue starts with. Each thread first gets
    // its share of the file spread evenly; later the middle of the longest stretch of waiting parts
    // (its start when no thread runs on into it).
    MyDownload* FreshPart(DownloaderSubThreadInfo& record);
    // Under Mutex_Queue: some thread holds the part, or will start with it.
    bool PartInHand(const MyDownload* part);
    void TakeFromQueue(MyDownload* part);
    // Under Mutex_Queue: a new part made of the unfetched half of the running part with most bytes left.
    MyDownload* SplitLargestRunningPart();
    // The root downloader of this download: the parent of a part downloader, else this one.
    Downloader& DownloadRoot();
    const Downloader& DownloadRoot() const;
    // The last byte a ranged request may write: rangeEnd, or less once an idle thread took the tail.
    int64_t RangeLimit(int64_t rangeEnd) const;
    int BackOffMs(int brokenRequests) const;
    // The bytes a broken request must have brought to count as moving its part (or file) forward.
    int64_t EnoughProgress(const RequestRun& run) const;
    // Sleeps ms, cut short by a stop request; false when stopped.
    bool Pause(int ms) const;
    // A stopped download is never a success: its file is removed and the error says so.
    DownloadResult FailWhenStopped(DownloadResult result);

    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    const bool useThreads;
    const int threadNum;
    DownloadProgressSink* const ownerInfo;
    DownloaderSubThreadInfo* const parentSubInfo;
    // NOLINTEND(readability-identifier-naming)
    const DownloadSettings settings_;
    std::stop_token stop_;  // never stops unless the owner set one

    std::vector<char> fileBuffer_;     // of the file being written; outlives it
    std::unique_ptr<HttpClient> HTTP;  // NOLINT(readability-identifier-naming): handed-down name
    CarriedAnswer carried_;            // an answer paused in HTTP
    std::unique_ptr<curl_slist, SlistDeleter> headerList_;
    std::string caBlob_;

    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    mutable std::mutex Mutex_Queue;        // guards partQueue, partList while parts run, finishedThreads,
                                           // partsReceivedSum_ and the split of running parts
    std::deque<MyDownload*> partQueue;     // NOLINT(readability-identifier-naming): handed-down name
    std::vector<MyDownload*> firstParts_;  // per thread number, until taken: where each thread starts
    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    std::vector<std::unique_ptr<MyDownload>> partList;
    std::vector<std::unique_ptr<DownloaderSubThreadInfo>> subThreadInfos;  // while parts run
    int finishedThreads = 0;
    // NOLINTEND(readability-identifier-naming)
    int64_t partsReceivedSum_ = 0;
    int64_t segmentedTotal_ = 0;                // length of the file being fetched in parts
    int requestsWithoutProgress_ = 0;           // of this downloader's part, or its whole file
    std::atomic<GiveUp> giveUp_{GiveUp::None};  // of the download (the root's)
    FileVersion probedVersion_;                 // the root's; written before the part threads start
    std::mutex rateLock_;                       // guards the rate window below (the root's)
    std::chrono::steady_clock::time_point rateWindowStart_{};
    int64_t rateWindowBytes_ = 0;
    std::unique_ptr<PartsFolder> runFolder_;  // locked while a download with threads runs

    // State of the current request.
    Target target_ = Target::Memory;
    Attempt* attempt_ = nullptr;
    bool http10_ = false;                          // the request goes out as HTTP/1.0
    std::string acceptEncoding_ = "gzip,deflate";  // for memory targets; files always ask for identity
    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    int64_t lastReportedProgress = 0;
    int64_t receivedThisAttempt = 0;
    int64_t receivedBefore = 0;
    bool redirected = false;
    int redirectCode = 0;
    std::string redirectUrl;
    // NOLINTEND(readability-identifier-naming)
    bool rangeRefused_ = false;        // the last request's range was not answered as asked
    bool rangeStalled_ = false;        // the last request's range stopped bringing anything
    FileVersion firstAnswer_;          // of the current request, when no probe came before it
    bool probeRangeHonoured_ = false;  // the last probe got a 206 with the asked range
};

}  // namespace pollwick
