// The requests of one download: a worker runs one logical request at a time (a part's byte range into its
// part file, the probe, a whole file, or an answer read into memory) with its attempts, fallbacks and
// retries, through an HTTP client of its own, and reports to its owner (RequestOwner.h), the download. A
// part thread has one for all the parts it fetches; the download has one for its own requests. A worker
// is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pollwick/HttpAnswer.h"
#include "pollwick/HttpClient.h"
#include "pollwick/PartProof.h"
#include "pollwick/RequestOwner.h"

namespace pollwick {

class DownloaderSubThreadInfo;
class PartsOwner;

class RequestWorker : private HttpClient::Listener {
public:
    // record: the part thread this worker fetches parts for; null for the download's own requests.
    RequestWorker(RequestOwner& download, DownloaderSubThreadInfo* record);
    ~RequestWorker() override;
    RequestWorker(const RequestWorker&) = delete;
    RequestWorker& operator=(const RequestWorker&) = delete;

    // The part the record holds, into a part file named after it, with the attempts of the settings.
    DownloadResult GetPart(const DownloadRequest& request);
    // One logical request with its attempts and fallbacks, each attempt prepared, transferred and
    // classified. A file target goes into the download's target folder.
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    DownloadResult innerGet(const DownloadRequest& request);
    // innerGet repeated while it fails, attempts are left and a retry may help, a second apart.
    DownloadResult SingleRequest(const DownloadRequest& request, int& attemptsLeft);
    // A stopped download is never a success: its file is removed and the error says so.
    DownloadResult FailWhenStopped(DownloadResult result) const;
    // A new part or download starts with the whole allowance of broken requests.
    void ResetProgressAllowance() { requestsWithoutProgress_ = 0; }

    // The first byte of the paused answer this client could go on with; -1 when it has none.
    int64_t CarriedNextByte() const { return carried_.live ? carried_.nextByte : -1; }
    // Ends a carried answer that no part continues; its connection is closed.
    void DropCarried();

    // What the last request gave.
    int StatusCode() const { return statusCode_; }
    const std::string& Content() const { return content_; }
    const std::string& HeaderFileExt() const { return headerFileExt_; }
    int64_t ExpectedContentLength() const { return expectedContentLength_; }
    bool RangeRefused() const { return rangeRefused_; }
    bool RangeStalled() const { return rangeStalled_; }
    // Bytes of the last part, from its first on, in the download's file; -1 when that cannot be told.
    int64_t PartBytes() const { return partBytes_; }
    // The last probe got a 206 with the asked range.
    bool ProbeRangeHonoured() const { return probeRangeHonoured_; }

private:
    enum class Target { Memory, Probe, File };
    enum class Abort { None, BadRedirect, RangeRefused, Encoded, TooLarge, FileChanged, WriteFailed };
    using GiveUp = RequestOwner::GiveUp;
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
    // How many bytes of the part that request asks for file holds, written up to its position.
    static int64_t BytesOfPart(FILE* file, const DownloadRequest& request);
    // The user-readable failure to write the request's file (error: errno, 0 when unknown).
    std::string WriteErrorText(const RequestRun& run, int error) const;
    bool PrepareAttempt(RequestRun& run, Attempt& a, FilePtr& file);
    CURLcode Transfer(RequestRun& run, Attempt& a, FILE* file);
    void Classify(RequestRun& run, const Attempt& a, CURLcode code, FILE* file);
    void ClassifyAbort(RequestRun& run, const Attempt& a);
    void ClassifyErrorStatus(RequestRun& run, const Attempt& a);
    void ClassifyBrokenTransfer(RequestRun& run, const Attempt& a, CURLcode code, FILE* file);
    void ClassifyCompleted(RequestRun& run, const Attempt& a);
    void ReportRedirect(const std::string& url, DownloadResult& result);

    // The client's transfer and what the worker does with its answer. Perform runs one answer until it
    // ends or, on a part, until the part is full while the answer brings more (kept as carried_); with
    // continued, it resumes carried_ instead of sending a request.
    CURLcode Perform(const std::string& url, FILE* file, bool continued);
    bool OnHeaders(long status, const std::string& reason, const std::vector<std::string>& lines) override;
    size_t OnBody(const char* data, size_t n) override;
    bool OnProgress(int64_t total, int64_t received) override;
    // Whether the first attempt of request can go on with the carried answer, and taking it over.
    bool CanContinueCarried(const DownloadRequest& request) const;
    void ContinueCarried(const DownloadRequest& request, Attempt& a);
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

    // Counts a broken request of this worker's part (or whole file) that did not move it forward enough;
    // false once it has had RequestOwner::kNoProgressLimit of them, which gives up the whole download.
    bool NoteRequestWithoutProgress();
    // The last byte a ranged request may write: rangeEnd, or less once an idle thread took the tail.
    int64_t RangeLimit(int64_t rangeEnd) const;
    int BackOffMs(int brokenRequests) const;
    // The bytes a broken request must have brought to count as moving its part (or file) forward.
    int64_t EnoughProgress(const RequestRun& run) const;
    // Sleeps ms, cut short by a stop request; false when stopped.
    bool Pause(int ms) const;

    // Hands the part's bytes written so far, with their proof, to the owner to sync and record, at most
    // once per kProofInterval.
    void ProveProgress(FILE* file);
    // What a part's requests reach of the download besides RequestOwner: only with a record.
    PartsOwner& Parts() const;

    RequestOwner& download_;
    const DownloadSettings& settings_;       // the download's
    DownloaderSubThreadInfo* const record_;  // null: the download's own requests

    std::vector<char> fileBuffer_;     // of the file being written; outlives it
    std::unique_ptr<HttpClient> HTTP;  // NOLINT(readability-identifier-naming): handed-down name
    CarriedAnswer carried_;            // an answer paused in HTTP
    std::unique_ptr<curl_slist, SlistDeleter> headerList_;
    std::string caBlob_;
    int requestsWithoutProgress_ = 0;  // of the current part, or the whole file

    // Results of the last request.
    int statusCode_ = 0;                 // 599 for internal failures
    std::string content_;                // the response read into memory
    std::string headerFileExt_;          // extension (with dot) of a Content-Disposition file name
    int64_t expectedContentLength_ = 0;  // Content-Length, or the total of a Content-Range
    bool rangeRefused_ = false;          // the range was not answered as asked
    bool rangeStalled_ = false;          // the range stopped bringing anything
    bool probeRangeHonoured_ = false;    // the probe got a 206 with the asked range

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
    FileVersion firstAnswer_;  // of the current request, when no probe came before it

    // The request is a part, written into the download's one file at its place.
    bool inPlace_ = false;
    int64_t partBytes_ = 0;  // of the part, in that file
    // The current part's bytes in the file, and when they were last synced and recorded.
    PartProof proof_;
    bool proving_ = false;  // the part's bytes are proven for a later run
    std::chrono::steady_clock::time_point lastProof_ = std::chrono::steady_clock::now();
};

}  // namespace pollwick
