#include "pollwick/RequestWorker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "pollwick/DownloadFileName.h"
#include "pollwick/DownloaderParts.h"
#include "pollwick/HttpAnswer.h"
#include "pollwick/ResultFile.h"
#include "pollwick/Winutils_pollwick.h"
#include "winutils/ConfigurationBase.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_string.h"

namespace pollwick {

namespace fs = std::filesystem;
using winutils::LowerCase;

#define DLOG(fmt, ...)                                                                          \
    winutils::DebugLog(winutils::kDebugDownloader, "RequestWorker::%s[%p:%4d]: " fmt, __func__, \
                       static_cast<const void*>(this), __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr size_t kErrorBodyLimit = RequestOwner::kAnswerLimit;
// How often a part thread syncs its part and records what it holds: bytes not yet recorded are fetched
// again after a crash, and each sync costs the disk a flush.
constexpr std::chrono::seconds kProofInterval{1};

const char* const kCancelledText = "Cancelled";

std::string SocketErrorText(long code, const std::string& message) {
    return "Error downloading page. Socket error #" + std::to_string(code) + ". " + message;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// One attempt's state, reached from the client's callbacks.

struct RequestWorker::Attempt {
    FILE* file = nullptr;
    int64_t askedStart = -1;   // range asked for; -1: none
    int64_t askedEnd = -1;     // -1: open to the end
    bool resumeWhole = false;  // a whole-file request continued from askedStart
    std::string body;
    std::string errorBody;
    bool bodyIsError = false;
    bool errorBodyCut = false;  // the error page went past the limit and was not read further
    long status = 0;
    std::string reason;
    std::vector<std::string> lines;
    Abort abort = Abort::None;
    std::string abortDetail;
    int64_t written = 0;
    int64_t answeredLength = -1;  // bytes of a range answer that belong to the part (or range) asked for
    int64_t answerLast = -1;      // the last byte the range answer brings
    int64_t partLast = -1;        // the part's last byte when the request went out; -1: the range's end
    int64_t rangeTotal = -1;
    bool continued = false;         // goes on with the answer of the part before, without a request
    size_t skipRedelivered = 0;     // bytes delivered again that the part before has written
    bool paused = false;            // the part is full and the answer goes on with the next one
    bool endedAtLimit = false;      // the part is full and the answer was ended: what follows is not ours
    size_t redeliveredAtPause = 0;  // bytes of the paused delivery written to this part
    int64_t countedForRate = 0;     // bytes of this attempt already counted for the download's rate
    int writeError = 0;             // errno of a write to the file that failed
    std::string errorText;          // the client's words for a failed transfer
};

// ---------------------------------------------------------------------------------------------------------
// Construction and the part of a part thread.

RequestWorker::RequestWorker(RequestOwner& download, DownloaderSubThreadInfo* record)
    : download_(download), settings_(download.Settings()), record_(record) {}

RequestWorker::~RequestWorker() {
    DropCarried();
}

PartsOwner& RequestWorker::Parts() const {
    return *record_->owner_downloader;
}

DownloadResult RequestWorker::GetPart(const DownloadRequest& request) {
    DLOG("BEGIN [%s] [%s]", request.url.c_str(), request.saveToFilename.c_str());
    ResetProgressAllowance();
    DownloadRequest clean = request;
    clean.url = request.url.substr(0, request.url.find('#'));
    int attemptsLeft = std::max(settings_.attempts, 1);
    DownloadResult result = FailWhenStopped(SingleRequest(clean, attemptsLeft));
    DLOG("END result=%d [%s]", result.ok ? 1 : 0, result.savedPath.c_str());
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// Request settings.

void RequestWorker::init(const std::string& url, const std::string& siteUserName,
                         const std::string& sitePassword) {
    DLOG("BEGIN %s", url.c_str());
    if (!HTTP) {
        HTTP = HttpClient::Create(*this);
        if (!HTTP) {
            DLOG("could not create the HTTP client");
        }
    }
    http10_ = false;
    acceptEncoding_ = "gzip,deflate";
    // A carried answer already runs with the settings of the request it continues.
    if (HTTP && !carried_.live) {
        // Every option that some request changes is set here again, so each request starts alike.
        CURL* h = HTTP->Handle();
        const long timeout = std::max(settings_.timeoutSeconds, 1);
        curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Files are streamed to disk as they arrive, in reads as large as a receive batch.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, ReceiveBatch::kReceiveBuffer);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Connections are kept alive between the requests of one client (a part thread's parts).
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 0L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout * 1000L);
        // The time-out is one of silence, not of the whole transfer: a large file on a slow link is fine.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
        const bool login = !siteUserName.empty();
        curl_easy_setopt(h, CURLOPT_USERNAME, login ? siteUserName.c_str() : nullptr);
        curl_easy_setopt(h, CURLOPT_PASSWORD, login ? sitePassword.c_str() : nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        ApplyProxy(url);
        ApplyTls();
        const bool verbose = winutils::DebugLogPreferences() &&
                             (winutils::DebugLogPreferences()->DebugMask.load() & winutils::kDebugDownloader);
        HTTP->SetVerbose(verbose);
    }
    content_.clear();
    headerFileExt_.clear();
    statusCode_ = 0;
    expectedContentLength_ = 0;
    if (!record_) {
        download_.ResetPartsReceived();  // the download's own request counts its totals anew
    }
    lastReportedProgress = 0;
    DLOG("END");
}

void RequestWorker::ApplyProxy(const std::string& url) {
    CURL* h = HTTP->Handle();
    std::string host;
    int port = 0;
    if (settings_.useProxy) {
        bool https = url.starts_with("https://");
        host = https ? settings_.httpsProxyHost : settings_.httpProxyHost;
        port = https ? settings_.httpsProxyPort : settings_.httpProxyPort;
    }
    // An empty text keeps the client from taking a proxy from the environment on its own: the settings
    // decide alone.
    curl_easy_setopt(h, CURLOPT_PROXY, host.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPORT, host.empty() ? 0L : static_cast<long>(port));
    DLOG("proxy [%s:%d]", host.c_str(), port);
}

void RequestWorker::ApplyTls() {
    CURL* h = HTTP->Handle();
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string extra = download_.TrustedCAFile();
    if (extra.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, nullptr);
        return;
    }
    if (caBlob_.empty()) {
        // The system's bundle and the extra file together, so both are trusted.
        char* systemBundle = nullptr;
        curl_easy_getinfo(h, CURLINFO_CAINFO, &systemBundle);
        std::ifstream sys(systemBundle ? systemBundle : "/etc/ssl/certs/ca-certificates.crt",
                          std::ios::binary);
        std::ifstream add(extra, std::ios::binary);
        std::stringstream all;
        all << sys.rdbuf() << "\n" << add.rdbuf();
        caBlob_ = all.str();
    }
    curl_blob blob{caBlob_.data(), caBlob_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
}

void RequestWorker::ApplyHeaders(const std::string& acceptEncoding, const std::string& range,
                                 const std::string& ifRange) {
    CURL* h = HTTP->Handle();
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) {
            list = grown;
        }
    };
    add("Accept:");
    add("Cache-Control: no-cache");
    add("Connection: Keep-Alive");
    if (!settings_.referer.empty()) {
        add("Referer: " + settings_.referer);
    }
    if (!ifRange.empty()) {
        add("If-Range: " + ifRange);
    }
    if (acceptEncoding == "identity") {
        add("Accept-Encoding: identity");
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    } else {
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 1L);
    }
    headerList_.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     static_cast<long>(http10_ ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
}

std::string RequestWorker::RequestEncoding() const {
    // A body that is stored or measured must arrive as the server keeps it.
    return target_ == Target::Memory ? acceptEncoding_ : "identity";
}

// ---------------------------------------------------------------------------------------------------------
// Callbacks.

bool RequestWorker::OnHeaders(long status, const std::string& reason, const std::vector<std::string>& lines) {
    Attempt& a = *attempt_;
    a.status = status;
    a.reason = reason;
    a.lines = lines;
    return HeadersComplete();
}

bool RequestWorker::HeadersComplete() {
    Attempt& a = *attempt_;
    if (a.status >= 100 && a.status < 200) {
        return true;
    }
    const std::string* location = FindHeader(a.lines, "location:");
    if (a.status >= 300 && a.status < 400 && location) {
        std::string target = TrimBlanks(location->substr(std::strlen("location:")));
        if (!RedirectAllowed(target)) {
            a.abort = Abort::BadRedirect;
            a.abortDetail = target;
            DLOG("redirect refused [%s]", target.c_str());
            return false;
        }
        redirected = true;
        redirectCode = static_cast<int>(a.status);
        return true;
    }
    HTTPReceiveResponse(a.lines);
    if (a.status >= 400) {
        a.bodyIsError = true;
        return true;
    }
    if (a.status < 200 || a.status >= 300 || target_ == Target::Memory) {
        return true;
    }
    if (const std::string* enc = FindHeader(a.lines, "content-encoding:")) {
        std::string value = LowerCase(TrimBlanks(enc->substr(std::strlen("content-encoding:"))));
        if (!value.empty() && value != "identity") {
            a.abort = Abort::Encoded;
            a.abortDetail = value;
            return false;
        }
    }
    if (target_ == Target::Probe) {
        download_.SetProbedVersion(VersionOf(a.status, a.lines));
    } else if (!CheckSameVersion(a.lines)) {
        return false;
    } else if (a.askedStart < 0 && !firstAnswer_.Known()) {
        firstAnswer_ = VersionOf(a.status, a.lines);
    }
    return a.askedStart < 0 || CheckRangeAnswer(a.lines);
}

bool RequestWorker::CheckSameVersion(const std::vector<std::string>& lines) {
    Attempt& a = *attempt_;
    const FileVersion& first = download_.ProbedVersion();
    if (!first.Known()) {
        return true;  // no download of a probed file: nothing to compare with
    }
    const FileVersion now = VersionOf(a.status, lines);
    bool changed = now.DiffersFrom(first);
    if (!changed && a.status == 200 && a.askedStart >= 0 && !a.resumeWhole && !now.IfRangeValue().empty()) {
        // A range made conditional on the first answer's validator comes back whole when the file
        // changed: a validator that is not the first answer's tells so. A whole answer that names no
        // version, or the same one, is a server that would not send the range: the download takes the
        // file in one whole request instead. (A whole file that is continued starts again from its first
        // byte on a 200: its length is checked.)
        changed = !now.SameValidatorAs(first);
    }
    if (changed) {
        DLOG("another version of the file: etag [%s] last-modified [%s] length %lld (status %ld)",
             now.etag.c_str(), now.lastModified.c_str(), static_cast<long long>(now.total), a.status);
        a.abort = Abort::FileChanged;
        download_.GiveUpDownload(GiveUp::FileChanged);
    }
    return !changed;
}

std::string RequestWorker::ContinuationValidator() const {
    const FileVersion& probed = download_.ProbedVersion();
    return probed.Known() ? probed.IfRangeValue() : firstAnswer_.IfRangeValue();
}

bool RequestWorker::RestartWholeFile(FILE* file) {
    fflush(file);
    return ftruncate(fileno(file), 0) == 0 && fseek(file, 0, SEEK_SET) == 0;
}

bool RequestWorker::CheckRangeAnswer(const std::vector<std::string>& lines) {
    Attempt& a = *attempt_;
    if (a.status != 206 && a.resumeWhole && a.status == 200 && a.file) {
        // The server will not continue the file: start it again from its first byte.
        if (!RestartWholeFile(a.file)) {
            a.abort = Abort::RangeRefused;
            return false;
        }
        a.askedStart = -1;
        return true;
    }
    std::optional<ContentRange> range;
    for (const auto& line : lines) {
        std::string lower = LowerCase(line);
        if (lower.starts_with("content-range:")) {
            range = ParseContentRange(lower);
        }
    }
    if (!RangeAnswerFits(a.status, range, a.askedStart, a.askedEnd)) {
        DLOG("range %lld-%lld not answered as asked (status %ld)", static_cast<long long>(a.askedStart),
             static_cast<long long>(a.askedEnd), a.status);
        a.abort = Abort::RangeRefused;
        return false;
    }
    // An answer that runs on into the following parts brings this part's bytes first.
    const int64_t partLast = a.partLast >= 0 ? std::min(range->last, a.partLast) : range->last;
    a.answeredLength = partLast - range->first + 1;
    a.answerLast = range->last;
    a.rangeTotal = range->total;
    if (target_ == Target::Probe) {
        probeRangeHonoured_ = true;
    }
    return true;
}

bool RequestWorker::RedirectAllowed(const std::string& location) const {
    std::string lower = LowerCase(location);
    size_t colon = lower.find(':');
    size_t slash = lower.find('/');
    bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash) &&
                     colon > 0 && std::isalpha(static_cast<unsigned char>(lower[0]));
    if (!hasScheme) {
        return true;  // relative: keeps the scheme of the page
    }
    std::string scheme = lower.substr(0, colon);
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    bool fromHttps = LowerCase(HTTP->EffectiveUrl()).starts_with("https:");
    return !(fromHttps && scheme == "http");
}

size_t RequestWorker::OnBody(const char* data, size_t n) {
    Attempt& a = *attempt_;
    if (a.bodyIsError) {
        // An error page is kept up to the limit; a longer one is not read on.
        if (a.errorBody.size() + n > kErrorBodyLimit) {
            a.errorBody.append(data, kErrorBodyLimit - a.errorBody.size());
            a.errorBodyCut = true;
            return 0;
        }
        a.errorBody.append(data, n);
        return n;
    }
    if (a.file) {
        return WriteToFile(a, data, n);
    }
    if (a.body.size() + n > RequestOwner::kAnswerLimit) {
        a.abort = Abort::TooLarge;  // no real answer is this long: a hostile server is not read on
        return 0;
    }
    a.body.append(data, n);
    a.written += static_cast<int64_t>(n);
    return n;
}

size_t RequestWorker::WriteToFile(Attempt& a, const char* data, size_t n) {
    // An answer that went on from the part before delivers again the bytes of the call it was paused in.
    const size_t skipped = std::min(n, a.skipRedelivered);
    a.skipRedelivered -= skipped;
    const size_t rest = n - skipped;
    size_t wanted = rest;
    if (record_ && a.askedStart >= 0 && a.askedEnd >= 0) {
        wanted =
            static_cast<size_t>(record_->LockedClaim(a.askedStart + a.written, static_cast<int64_t>(rest)));
    }
    const size_t written = fwrite(data + skipped, 1, wanted, a.file);
    a.written += static_cast<int64_t>(written);
    if (proving_) {
        proof_.Add(data + skipped, written);
        ProveProgress(a.file);
    }
    if (a.answeredLength >= 0) {
        HTTP->Batch().Received(static_cast<int64_t>(written));
    }
    if (written < wanted) {
        a.abort = Abort::WriteFailed;
        a.writeError = errno;
        return 0;
    }
    if (wanted < rest) {
        const int64_t partLast = a.askedStart + a.written - 1;
        if (Parts().RunOnEnd(partLast) == partLast) {
            // The bytes that follow are no waiting part's: another thread fetches them, or took them over
            // from this one. The answer ends here, so that its connection brings none of them again.
            a.endedAtLimit = true;
            return 0;
        }
        // The part is full; the answer waits with its connection open, as the thread's next part is
        // likely the one that follows.
        a.paused = true;
        a.redeliveredAtPause = skipped + wanted;
        return CURL_WRITEFUNC_PAUSE;
    }
    return n;
}

void RequestWorker::ProveProgress(FILE* file) {
    const auto now = std::chrono::steady_clock::now();
    if (!proving_ || proof_.Length() == 0 || now - lastProof_ < kProofInterval) {
        return;
    }
    lastProof_ = now;
    // The bytes go out to the file here; the owner syncs them to disk before it records them.
    if (fflush(file) == 0) {
        Parts().ProvePart(proof_);
    }
}

bool RequestWorker::OnProgress(int64_t total, int64_t received) {
    // The client calls this at least about once a second, also while the server is silent.
    if (download_.StopRequested()) {
        return false;
    }
    Attempt* a = attempt_;
    if (a) {
        download_.NoteTransferred(std::max<int64_t>(received - a->countedForRate, 0));
        a->countedForRate = std::max<int64_t>(received, a->countedForRate);
    }
    if (download_.GivenUp() != GiveUp::None) {
        return false;  // the download fails whatever this transfer brings
    }
    // The client waits for data next.
    const bool batched = a && a->file && !a->bodyIsError && a->answeredLength >= 0;
    HTTP->Batch().BeforeWait(batched ? a->answeredLength - a->written : -1);
    if (record_ && batched) {
        record_->LockedNoteReceive(HTTP->Batch().WaitShare(), HTTP->Batch().Unread());
    }
    // An error page is no progress of the download; the probe reports none.
    // A part counts the bytes it kept: those past a part's moved end are not its own.
    const int64_t kept = a && a->file && record_ ? a->written : received;
    if (a && !a->bodyIsError && target_ != Target::Probe && kept != receivedThisAttempt) {
        HTTPReceiveProcess(total, kept);
    }
    return true;
}

void RequestWorker::HTTPReceiveResponse(const std::vector<std::string>& lines) {
    for (const auto& raw : lines) {
        std::string line = LowerCase(raw);
        if (line.find(" 200 ok") != std::string::npos) {
            continue;
        }
        if (line.starts_with("content-length") && expectedContentLength_ == 0) {
            if (auto value = ParseLength(line.size() > 16 ? line.substr(16) : std::string())) {
                expectedContentLength_ = *value;
                if (!record_) {
                    download_.ReportProgress(expectedContentLength_, 0);
                }
            }
        } else if (line.starts_with("content-range:")) {
            size_t slash = line.find('/');
            if (slash != std::string::npos) {
                if (auto value = ParseLength(line.substr(slash + 1))) {
                    expectedContentLength_ = *value;
                }
            }
        } else if (line.starts_with("content-disposition:") && line.find("filename=") != std::string::npos) {
            if (std::string ext = DispositionExtension(line); !ext.empty()) {
                headerFileExt_ = ext;
            }
            DLOG("[%s] -> extension [%s]", line.c_str(), headerFileExt_.c_str());
        }
    }
    DLOG("expectedContentLength_ %lld", static_cast<long long>(expectedContentLength_));
}

void RequestWorker::HTTPReceiveProcess(int64_t total, int64_t received) {
    if (!record_) {
        download_.ReportProgress(total, received);
    } else {
        Parts().SubHTTPReceiveProgress(received - lastReportedProgress);
        lastReportedProgress = received;
    }
    receivedThisAttempt = received;
}

// ---------------------------------------------------------------------------------------------------------
// One logical request.

CURLcode RequestWorker::Perform(const std::string& url, FILE* file, bool continued) {
    attempt_->file = file;
    const HttpClient::Outcome outcome = HTTP->Perform(url, continued);
    attempt_->status = outcome.status;
    attempt_->errorText = outcome.errorText;
    if (outcome.paused) {
        const Attempt& a = *attempt_;
        carried_ = CarriedAnswer{true,
                                 url,
                                 a.askedStart + a.written,
                                 a.askedEnd,
                                 a.answerLast,
                                 a.rangeTotal,
                                 outcome.status,
                                 a.redeliveredAtPause,
                                 a.countedForRate};
        DLOG("answer paused at byte %lld of %lld", static_cast<long long>(carried_.nextByte),
             static_cast<long long>(carried_.answerLast));
    }
    return outcome.code;
}

bool RequestWorker::CanContinueCarried(const DownloadRequest& request) const {
    return carried_.live && request.url == carried_.url && request.rangeStart == carried_.nextByte &&
           request.rangeEnd > 0 && !request.saveToFilename.empty() &&
           request.saveToFilename != RequestOwner::kProbeName;
}

void RequestWorker::ContinueCarried(const DownloadRequest& request, Attempt& a) {
    a.continued = true;
    a.askedStart = request.rangeStart;
    a.askedEnd = carried_.askedEnd;
    a.partLast = RangeLimit(request.rangeEnd);
    a.answerLast = carried_.answerLast;
    a.answeredLength = std::min(a.answerLast, a.partLast) - a.askedStart + 1;
    a.rangeTotal = carried_.rangeTotal;
    a.status = carried_.status;
    a.skipRedelivered = carried_.redelivered;
    a.countedForRate = carried_.countedForRate;
    carried_.live = false;  // the attempt has it now
    record_->LockedSetPosition(a.askedStart);
    DLOG("the answer goes on at byte %lld", static_cast<long long>(a.askedStart));
}

void RequestWorker::DropCarried() {
    if (!carried_.live) {
        return;
    }
    carried_.live = false;
    HTTP->DropPaused();
    DLOG("paused answer dropped at byte %lld", static_cast<long long>(carried_.nextByte));
}

// The state of one innerGet across its attempts.
struct RequestWorker::RequestRun {
    const DownloadRequest& request;
    DownloadResult& result;
    const bool range;  // a byte range is asked for
    int attempts = 0;
    bool fallbackHttp10 = false;
    bool fallbackNoGzip = false;
    int stalled = 0;  // breaks in a row that brought nothing new
    int64_t lastExceptionProgress = 0;
    int64_t rangeLength = -1;  // bytes the range holds, once a server has told
    int brokenRequests = 0;    // in a row, for the back-off
    bool goOn = true;

    // Ends the request as failed, without a further attempt.
    void Fail(std::string error, bool retryAllowed = false) {
        result.ok = false;
        result.lastErrorAllowsRetry = retryAllowed;
        result.error = std::move(error);
        goOn = false;
    }
};

DownloadResult RequestWorker::innerGet(const DownloadRequest& request) {
    DLOG("BEGIN [%s] [%s] %lld-%lld", request.url.c_str(), request.saveToFilename.c_str(),
         static_cast<long long>(request.rangeStart), static_cast<long long>(request.rangeEnd));
    DownloadResult result;
    result.ok = true;
    if (!CanContinueCarried(request)) {
        DropCarried();
    }
    init(request.url, request.siteUserName, request.sitePassword);
    if (!HTTP) {
        statusCode_ = 599;
        result.ok = false;
        result.error = winutils::ConfigurationBase::GetText(
            "DOWNLOADER_1",
            "Internal Gorsewind error: OUT OF MEMORY! Free some resources and restart Gorsewind! Could not "
            "allocate HTTP client");
        return result;
    }
    target_ = request.saveToFilename.empty()                     ? Target::Memory
              : request.saveToFilename == RequestOwner::kProbeName ? Target::Probe
                                                                 : Target::File;
    // A part thread writes its parts into the download's one file, each at its place.
    inPlace_ = record_ && target_ == Target::File && request.rangeStart >= 0 && request.rangeEnd > 0;
    partBytes_ = 0;
    if (target_ == Target::File && !PrepareFileTarget(request.saveToFilename, result)) {
        return result;
    }
    receivedBefore = 0;
    rangeRefused_ = false;
    rangeStalled_ = false;
    probeRangeHonoured_ = false;
    firstAnswer_ = {};

    RequestRun run{request, result, request.rangeStart >= 0 && request.rangeEnd > 0};
    while (run.goOn && result.lastErrorAllowsRetry) {
        Attempt a;
        attempt_ = &a;
        FilePtr file;
        if (!PrepareAttempt(run, a, file)) {
            break;
        }
        const CURLcode code = Transfer(run, a, file.get());
        Classify(run, a, code, file.get());
        if (file) {
            partBytes_ = inPlace_ ? BytesOfPart(file.get(), request) : 0;
            DLOG("file size now %lld, part %lld", static_cast<long long>(FileSize(file.get())),
                 static_cast<long long>(partBytes_));
            file.reset();
        } else {
            receivedBefore += receivedThisAttempt;
        }
        attempt_ = nullptr;
        ++run.attempts;
    }
    attempt_ = nullptr;

    if (redirected) {
        ReportRedirect(request.url, result);
    }
    if (!result.ok && target_ == Target::File && !result.savedPath.empty()) {
        std::error_code ignored;
        fs::remove(result.savedPath, ignored);  // a failed file is never left looking like a result
    }
    DLOG("END result=%d status=%d error [%s]", result.ok ? 1 : 0, statusCode_, result.error.c_str());
    return result;
}

bool RequestWorker::PrepareFileTarget(const std::string& saveToFilename, DownloadResult& result) {
    auto safe = SafeServerFileName(saveToFilename);
    if (!safe) {
        statusCode_ = 599;
        result.ok = false;
        result.lastErrorAllowsRetry = false;
        result.error = "Error downloading page. Refused the file name \"" + saveToFilename + "\".";
        DLOG("%s", result.error.c_str());
        return false;
    }
    if (inPlace_) {
        return true;  // the download's file is there already; it is never removed as a request fails
    }
    const fs::path folder = download_.TargetFolder();
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    result.savedPath = FreeTargetName(folder, *safe).string();
    return true;
}

int64_t RequestWorker::BytesOfPart(FILE* file, const DownloadRequest& request) {
    const off_t at = ftello(file);
    return at < 0 ? -1 : static_cast<int64_t>(at) - request.rangeStart;
}

std::string RequestWorker::WriteErrorText(const RequestRun& run, int error) const {
    const std::string what = inPlace_ ? "the bytes from " + std::to_string(run.request.rangeStart) +
                                            " on into \"" + download_.TargetFolder().string() + "\""
                                      : "the file \"" + run.result.savedPath + "\"";
    const std::string why = error != 0 ? ": " + std::string(std::strerror(error)) : std::string();
    return "Error downloading page. Could not write " + what + why + ".";
}

bool RequestWorker::PrepareAttempt(RequestRun& run, Attempt& a, FilePtr& file) {
    const DownloadRequest& request = run.request;
    if (download_.StopRequested()) {
        run.Fail(kCancelledText);
        return false;
    }
    if (const GiveUp reason = download_.GivenUp(); reason != GiveUp::None) {
        run.Fail(download_.GiveUpText(reason));
        return false;
    }
    redirected = false;
    lastReportedProgress = 0;
    if (receivedBefore == 0 && !run.range) {
        if (run.fallbackHttp10) {
            init(request.url, request.siteUserName, request.sitePassword);
            http10_ = true;
        }
        if (run.fallbackNoGzip) {
            init(request.url, request.siteUserName, request.sitePassword);
            acceptEncoding_ = "gzip;q=0";
        }
    }
    receivedThisAttempt = 0;
    std::string rangeHeader;
    std::string ifRange;
    if (target_ == Target::File) {
        if (run.range && run.rangeLength >= 0 && receivedBefore >= run.rangeLength) {
            return false;  // every byte of the range is here; only the close went wrong
        }
        if (run.range && request.rangeStart + receivedBefore > RangeLimit(request.rangeEnd)) {
            return false;  // the part was cut short and every byte of it is here
        }
        const std::string name = fs::path(run.result.savedPath).filename().string();
        platform::FileDescriptor fd =
            inPlace_ ? Parts().OpenPartsFile() : download_.OpenTargetFile(name, run.attempts == 0);
        const int openError = errno;
        file.reset(fd.Valid() ? fdopen(fd.Get(), "r+b") : nullptr);
        if (file) {
            fd.Release();  // the stream owns it now
        }
        if (run.attempts == 0) {
            // Every byte of a part goes into its proof as it is written; the download's own files have none.
            proof_ = PartProof(request.rangeStart);
            proving_ = inPlace_ && Parts().PartsResumable();
        }
        if (file) {
            // The client hands the body over in small pieces: they go to disk a batch at a time.
            fileBuffer_.resize(ReceiveBatch::kMaxBatch);
            setvbuf(file.get(), fileBuffer_.data(), _IOFBF, fileBuffer_.size());
        }
        // A part goes on after its bytes written so far; a file of its own, at its end.
        const bool placed =
            file && (inPlace_ ? fseeko(file.get(), request.rangeStart + receivedBefore, SEEK_SET) == 0
                              : fseek(file.get(), 0, SEEK_END) == 0);
        if (!placed) {
            statusCode_ = 599;
            run.Fail(WriteErrorText(run, file ? errno : openError));
            return false;
        }
        if (run.range && run.attempts == 0 && CanContinueCarried(request)) {
            ContinueCarried(request, a);
            return true;
        }
        if (run.range) {
            a.askedStart = request.rangeStart + receivedBefore;
            a.partLast = RangeLimit(request.rangeEnd);
            // A part's answer may run on into the waiting parts that follow it.
            a.askedEnd = record_ ? Parts().RunOnEnd(a.partLast) : a.partLast;
            rangeHeader = std::to_string(a.askedStart) + "-" + std::to_string(a.askedEnd);
            if (record_) {
                record_->LockedStartAnswer(a.askedStart);
            }
        } else if (receivedBefore > 0 && ContinuationValidator().empty()) {
            // Nothing ties a continuation to the version whose bytes are here: the file starts again.
            if (!RestartWholeFile(file.get())) {
                statusCode_ = 599;
                run.Fail(WriteErrorText(run, errno));
                return false;
            }
            receivedBefore = 0;
        } else if (receivedBefore > 0) {
            // Continue the whole file after what is already written, never append it twice.
            a.askedStart = receivedBefore;
            a.resumeWhole = true;
            rangeHeader = std::to_string(receivedBefore) + "-";
        }
        // Every range asks for the version already begun only: another one comes back whole.
        if (a.askedStart >= 0) {
            ifRange = ContinuationValidator();
        }
    } else if (target_ == Target::Probe) {
        a.askedStart = 0;
        a.askedEnd = 1;
        rangeHeader = "0-1";
    }
    DropCarried();
    ApplyHeaders(RequestEncoding(), rangeHeader, ifRange);
    DLOG("attempt %d http10=%d encoding [%s] range [%s]", run.attempts, http10_ ? 1 : 0,
         RequestEncoding().c_str(), rangeHeader.c_str());
    return true;
}

CURLcode RequestWorker::Transfer(RequestRun& run, Attempt& a, FILE* file) {
    const CURLcode code = Perform(run.request.url, file, a.continued);
    if (file && fflush(file) != 0 && a.abort == Abort::None) {
        a.abort = Abort::WriteFailed;  // the last buffered bytes did not reach the disk
        a.writeError = errno;
    }
    if (file && a.abort == Abort::None) {
        ProveProgress(file);
    }
    if (record_ && file && !a.bodyIsError && a.written != receivedThisAttempt) {
        HTTPReceiveProcess(0, a.written);  // a transfer cut at the part's end reports its last bytes here
    }
    statusCode_ = static_cast<int>(a.status);
    content_ = target_ == Target::File ? std::string() : StringListText(a.body);
    if (a.answeredLength >= 0 && run.range) {
        run.rangeLength = a.answeredLength + (a.askedStart - run.request.rangeStart);
    }
    return code;
}

void RequestWorker::Classify(RequestRun& run, const Attempt& a, CURLcode code, FILE* file) {
    if (download_.StopRequested()) {
        // Whatever the transfer got so far: a stopped request has no result.
        run.Fail(kCancelledText);
    } else if (a.abort == Abort::WriteFailed) {
        ClassifyAbort(run, a);  // the disk's failure, whatever else the download met
    } else if (const GiveUp reason = download_.GivenUp(); reason != GiveUp::None) {
        run.Fail(download_.GiveUpText(reason));
    } else if (a.abort != Abort::None) {
        ClassifyAbort(run, a);
    } else if (a.paused || a.endedAtLimit) {
        ClassifyCompleted(run, a);  // the part is whole; the answer goes on with the next one, or ended
    } else if ((code == CURLE_OK || a.errorBodyCut) && a.status >= 400) {
        ClassifyErrorStatus(run, a);
    } else if (code != CURLE_OK || (a.answeredLength >= 0 && a.written < a.answeredLength)) {
        ClassifyBrokenTransfer(run, a, code, file);
    } else {
        ClassifyCompleted(run, a);
    }
}

void RequestWorker::ClassifyAbort(RequestRun& run, const Attempt& a) {
    switch (a.abort) {
        case Abort::TooLarge:
            content_.clear();
            run.Fail("Error downloading page. The answer is longer than " +
                     std::to_string(RequestOwner::kAnswerLimit) + " bytes.");
            break;
        case Abort::BadRedirect:
            run.Fail("Error downloading page. Refused to follow the redirect to \"" + a.abortDetail + "\".");
            break;
        case Abort::RangeRefused:
            if (target_ == Target::Probe) {
                run.goOn = false;  // the answer still tells the length; the caller downloads the file whole
            } else {
                rangeRefused_ = true;
                run.Fail(
                    "Error downloading page. The server did not send the byte range that was asked for.");
            }
            break;
        case Abort::Encoded:
            run.Fail("Error downloading page. The server sent the file encoded (" + a.abortDetail +
                     ") although it was asked not to.");
            break;
        case Abort::FileChanged:
            run.Fail(download_.GiveUpText(GiveUp::FileChanged));
            break;
        case Abort::WriteFailed:
            statusCode_ = 599;
            run.Fail(WriteErrorText(run, a.writeError));
            break;
        case Abort::None:
            break;
    }
}

void RequestWorker::ClassifyErrorStatus(RequestRun& run, const Attempt& a) {
    DownloadResult& result = run.result;
    result.lastErrorAllowsRetry = ErrorAllowsRetry(static_cast<int>(a.status));
    if (!run.fallbackHttp10 && result.lastErrorAllowsRetry) {
        run.fallbackHttp10 = true;
    } else if (!run.fallbackNoGzip && result.lastErrorAllowsRetry) {
        run.fallbackNoGzip = true;
    } else {
        run.goOn = false;
        if (!a.errorBody.empty() && a.status >= 500 && target_ == Target::Memory) {
            content_ = StringListText(a.errorBody);
        } else {
            result.ok = false;
            result.error = download_.StatusErrorText(static_cast<int>(a.status), a.status, a.reason);
        }
    }
}

void RequestWorker::ClassifyBrokenTransfer(RequestRun& run, const Attempt& a, CURLcode code, FILE* file) {
    std::string message = !a.errorText.empty() ? a.errorText : curl_easy_strerror(code);
    if (code == CURLE_OK) {
        code = CURLE_PARTIAL_FILE;  // a range answer shorter than it announced
        message = "The server sent fewer bytes than it announced.";
    }
    // Connection trouble: resume what can be resumed, else the two fallbacks.
    if (file) {
        receivedBefore = inPlace_ ? BytesOfPart(file, run.request) : FileSize(file);
    }
    if (receivedBefore < 0) {
        // Where the part stands is unknown: going on could write its bytes at another place.
        statusCode_ = 599;
        run.Fail(WriteErrorText(run, errno));
        return;
    }
    if (receivedBefore == 0 && !run.range) {
        if (code != CURLE_OK && a.status != 404 && !run.fallbackHttp10) {
            run.fallbackHttp10 = true;
        } else if (!run.fallbackNoGzip && a.status != 404) {
            run.fallbackNoGzip = true;
        } else {
            run.Fail(SocketErrorText(code, message), true);
        }
        return;
    }
    const bool moved = target_ == Target::File && receivedBefore != run.lastExceptionProgress;
    const bool gainedLittle = !moved || receivedBefore - run.lastExceptionProgress < EnoughProgress(run);
    if (gainedLittle && !NoteRequestWithoutProgress()) {
        rangeStalled_ = run.range;
        run.Fail(download_.GiveUpText(GiveUp::NoProgress));
    } else if (!moved) {
        if (run.stalled < 2) {
            ++run.stalled;
            Pause(100 * run.stalled);
        } else {
            rangeStalled_ = run.range;
            run.Fail(SocketErrorText(code, message));
        }
    } else {
        run.lastExceptionProgress = receivedBefore;
        run.stalled = 0;
        // A server that keeps breaking off after a few bytes is not asked again at once.
        run.brokenRequests = gainedLittle ? run.brokenRequests + 1 : 0;
        if (run.brokenRequests > 0) {
            Pause(BackOffMs(run.brokenRequests));
        }
    }
}

void RequestWorker::ClassifyCompleted(RequestRun& run, const Attempt& a) {
    DownloadResult& result = run.result;
    run.goOn = false;
    const bool strict = download_.UsesThreads() || target_ != Target::Memory;
    if (strict && a.status != 200 && a.status != 206) {
        result.ok = false;
        result.error = a.status == -1 ? winutils::ConfigurationBase::GetText(
                                            "DOWNLOADER_3", "Error downloading page - domain lookup failed")
                                      : winutils::ConfigurationBase::GetText(
                                            "DOWNLOADER_4", "Error downloading page. Error code:") +
                                            " " + std::to_string(a.status);
    }
    if (result.ok && !run.fallbackNoGzip && target_ == Target::Memory &&
        static_cast<int64_t>(content_.size()) < expectedContentLength_) {
        run.fallbackNoGzip = true;
        run.goOn = true;
    }
}

void RequestWorker::ReportRedirect(const std::string& url, DownloadResult& result) {
    redirectUrl = HTTP->EffectiveUrl();
    result.tempRedirect = redirectCode == 302 || redirectCode == 307;
    result.redirectedTo = redirectUrl;
    std::string lower = LowerCase(result.redirectedTo);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
        std::string server = ServerPartOf(url);
        if (result.redirectedTo.starts_with("/")) {
            StripTrailingSlashes(server);
        } else {
            AddTrailingSlash(server);
        }
        result.redirectedTo = server + result.redirectedTo;
    }
}

bool RequestWorker::NoteRequestWithoutProgress() {
    if (++requestsWithoutProgress_ < RequestOwner::kNoProgressLimit) {
        return true;
    }
    download_.GiveUpDownload(GiveUp::NoProgress);
    return false;
}

int64_t RequestWorker::EnoughProgress(const RequestRun& run) const {
    // What the part (or the whole file) still missed when the request before this one broke off.
    int64_t missing = -1;
    if (run.range) {
        missing = RangeLimit(run.request.rangeEnd) - (run.request.rangeStart + run.lastExceptionProgress) + 1;
    } else if (expectedContentLength_ > 0) {
        missing = expectedContentLength_ - run.lastExceptionProgress;
    }
    return missing < 0 ? RequestOwner::kProgressBytes
                       : std::clamp<int64_t>(missing / 4, 1, RequestOwner::kProgressBytes);
}

int64_t RequestWorker::RangeLimit(int64_t rangeEnd) const {
    return record_ ? std::min(rangeEnd, record_->LockedGetEndLimit()) : rangeEnd;
}

int RequestWorker::BackOffMs(int brokenRequests) const {
    int ms = RequestOwner::kFirstBackOffMs;
    for (int i = 1; i < brokenRequests && ms < RequestOwner::kLastBackOffMs; ++i) {
        ms *= 2;
    }
    return std::min(ms, RequestOwner::kLastBackOffMs);
}

DownloadResult RequestWorker::SingleRequest(const DownloadRequest& request, int& attemptsLeft) {
    DownloadResult result;
    do {
        result = innerGet(request);
        if (!result.ok && attemptsLeft > 1 && result.lastErrorAllowsRetry) {
            Pause(1000);
        }
        --attemptsLeft;
    } while (!result.ok && attemptsLeft > 0 && result.lastErrorAllowsRetry);
    return result;
}

bool RequestWorker::Pause(int ms) const {
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    wake.wait_for(lock, download_.StopToken(), std::chrono::milliseconds(ms), [] { return false; });
    return !download_.StopRequested();
}

DownloadResult RequestWorker::FailWhenStopped(DownloadResult result) const {
    if (!download_.StopRequested()) {
        return result;
    }
    if (result.ok && !result.savedPath.empty()) {
        std::error_code ignored;
        fs::remove(result.savedPath, ignored);
    }
    result.ok = false;
    result.savedPath.clear();
    result.error = kCancelledText;
    DLOG("stopped");
    return result;
}

}  // namespace pollwick
