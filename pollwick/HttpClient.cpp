/*
 * Runs one download connection on libcurl: a single easy handle, driven by a multi handle of its
 * own so that a paused answer keeps its connection. Perform sets the callbacks and adds the
 * handle, and RunTransfer drives it until it ends or pauses. On an end, the handle is taken out of
 * the multi handle again. The static callbacks get the client back through their data pointer and
 * pass the answer on to the listener, and the socket events on to batch_. Each answer is bracketed
 * by StartAnswer and FinishAnswer on batch_. A paused answer stays unfinished until Perform
 * resumes it or DropPaused ends it.
 */
#include "pollwick/HttpClient.h"

#include <chrono>

#include <unistd.h>

#include <mutex>
#include <sstream>

#include "pollwick/HttpAnswer.h"
#include "winutils/Winutils_debug.h"

namespace pollwick {

namespace {

// libcurl's global setup must run once before other libcurl use; call_once makes concurrent Create
// calls run it a single time.
void GlobalInitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::unique_ptr<HttpClient> HttpClient::Create(Listener& listener) {
    GlobalInitOnce();
    std::unique_ptr<HttpClient> client(new HttpClient(listener));
    // The constructor can return without either handle, so only a client that holds both is handed
    // out.
    if (!client->easy_ || !client->multi_) {
        return nullptr;
    }
    return client;
}

HttpClient::HttpClient(Listener& listener) : listener_(listener) {
    easy_.reset(curl_easy_init());
    if (!easy_) {
        return;
    }
    CURL* h = easy_.get();
    // Cookies are kept in memory for the handle's life (set once: the list does not grow).
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &HttpClient::OnSocketOpened);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    // A close callback takes over closing the socket, which is why OnSocketClosed must close it
    // itself.
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::OnSocketClosed);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    // The buffer is a member, so it lives as long as the handle that writes into it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
    multi_.reset(curl_multi_init());
}

HttpClient::~HttpClient() {
    if (multi_ && easy_) {
        curl_multi_remove_handle(multi_.get(), easy_.get());
    }
}

HttpClient::Outcome HttpClient::Perform(const std::string& url, bool continued) {
    CURL* h = easy_.get();
    // Cleared each time, so that Outcome never reports the text or the pause of an earlier
    // transfer.
    errorBuffer_[0] = '\0';
    paused_ = false;
    CURLcode code = CURLE_OK;
    if (continued) {
        // The bytes held since the pause are delivered at once.
        code = curl_easy_pause(h, CURLPAUSE_CONT);
    } else {
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient::OnHeaderLine);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::OnBodyData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);  // also for a probe: the listener checks for a stop
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpClient::OnTransferInfo);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
        // Only a new request starts an answer; a resumed one goes on in the same batch.
        batch_.StartAnswer();
        if (curl_multi_add_handle(multi_.get(), h) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
        }
    }
    if (code == CURLE_OK) {
        code = RunTransfer();
    } else {
        // Takes the handle out after a failed resume or add, so that the next Perform can add it
        // anew.
        curl_multi_remove_handle(multi_.get(), h);
    }
    Outcome outcome;
    outcome.code = code;
    // Read on failure too; it is 0 when no answer came.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.errorText = errorBuffer_;
    outcome.paused = paused_;
    // A paused answer is not finished, so the batch stays on it.
    if (!paused_) {
        batch_.FinishAnswer();
    }
    return outcome;
}

CURLcode HttpClient::RunTransfer() {
    CURLM* m = multi_.get();
    CURLcode code = CURLE_OK;
    using Clock = std::chrono::steady_clock;
    while (!paused_) {
        const Clock::time_point turn = Clock::now();
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            // Outcome carries only a CURLcode, so a failure of the multi handle itself is reported
            // as this code.
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        // paused_ is set by OnBodyData during curl_multi_perform; a paused handle is not waited
        // on.
        if (running == 0 || paused_) {
            break;
        }
        // The client's own timers (time-outs, progress calls) bound the wait; a second at most.
        const Clock::time_point worked = Clock::now();
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        // The time spent working and the time spent waiting, e.g. 3 ms and 997 ms for a turn with
        // a silent server.
        batch_.NoteTurn(worked - turn, Clock::now() - worked);
    }
    // While paused, no message is read and the handle stays in the multi handle with its
    // connection.
    if (paused_) {
        return CURLE_OK;  // the answer stays in the client
    }
    int left = 0;
    // Every message is drained. The result of the DONE message is the transfer's code; without
    // one, the code from the loop stands.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
        }
    }
    curl_multi_remove_handle(m, easy_.get());
    return code;
}

void HttpClient::DropPaused() {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    // Perform skipped this for the paused answer.
    batch_.FinishAnswer();
}

std::string HttpClient::EffectiveUrl() const {
    char* effective = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effective);
    // No URL known yet gives an empty string.
    return effective ? effective : "";
}

void HttpClient::SetVerbose(bool verbose) {
    CURL* h = easy_.get();
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, verbose ? &HttpClient::OnDebug : nullptr);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_VERBOSE, verbose ? 1L : 0L);
}

size_t HttpClient::OnHeaderLine(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<HttpClient*>(self);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    // For "HTTP/1.1 200 OK": version "HTTP/1.1", status 200, reason "OK" once the blank that
    // getline leaves is trimmed.
    if (line.starts_with("HTTP/")) {
        // A new answer's head (after a redirect or a 1xx) replaces the one before.
        c->lines_.clear();
        c->status_ = 0;
        c->reason_.clear();
        std::istringstream in(line);
        std::string version;
        in >> version >> c->status_;
        std::getline(in, c->reason_);
        c->reason_ = TrimBlanks(c->reason_);
        return n;
    }
    if (line.empty()) {
        // The blank line ends a head; returning 0 makes libcurl abort the transfer with a write
        // error.
        return c->listener_.OnHeaders(c->status_, c->reason_, c->lines_) ? n : 0;
    }
    c->lines_.push_back(line);
    return n;
}

size_t HttpClient::OnBodyData(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<HttpClient*>(self);
    const size_t taken = c->listener_.OnBody(data, size * count);
    // libcurl pauses the handle on this value, and paused_ ends RunTransfer's loop.
    if (taken == CURL_WRITEFUNC_PAUSE) {
        c->paused_ = true;
    }
    return taken;
}

int HttpClient::OnTransferInfo(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    // Non-zero makes the client abandon the transfer.
    return static_cast<HttpClient*>(self)->listener_.OnProgress(dltotal, dlnow) ? 0 : 1;
}

int HttpClient::OnSocketOpened(void* self, curl_socket_t socket, curlsocktype) {
    static_cast<HttpClient*>(self)->batch_.Opened(socket);
    // The batch learns each socket before it connects; this value lets the connection go on.
    return CURL_SOCKOPT_OK;
}

int HttpClient::OnSocketClosed(void* self, curl_socket_t socket) {
    static_cast<HttpClient*>(self)->batch_.Closed(socket);
    return close(socket);
}

int HttpClient::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    if (type == CURLINFO_HEADER_OUT) {
        // Only outgoing headers and the client's remarks are logged; other data is ignored.
        std::string text(data, size);
        winutils::DebugLog(winutils::kDebugDownloader, "Downloader::HTTPSendRequest[%p]: %s", self,
                           text.c_str());
    } else if (type == CURLINFO_TEXT) {
        std::string text(data, size);
        winutils::DebugLog(winutils::kDebugDownloader, "Downloader::HTTPClient[%p]: %s", self, text.c_str());
    }
    return 0;
}

}  // namespace pollwick
