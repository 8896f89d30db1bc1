// One HTTP client of a downloader: its handle, driven on a multi handle of its own so that an answer can
// be paused where a part ends while its connection stays open, and resumed later for the part that
// follows. The client runs transfers and hands the answer to its listener as it arrives; what the answer
// means is the listener's business. Used by one thread at a time, and its listener is called on that
// thread during Perform.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pollwick/ReceiveBatch.h"

namespace pollwick {

class HttpClient {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // The head of an answer (each of them: 1xx, redirects and the final one) is in; false aborts.
        virtual bool OnHeaders(long status, const std::string& reason,
                               const std::vector<std::string>& lines) = 0;
        // n bytes of the body: n goes on, fewer aborts, CURL_WRITEFUNC_PAUSE pauses the answer with the
        // bytes of this call held back (a resumed answer delivers them again first).
        virtual size_t OnBody(const char* data, size_t n) = 0;
        // At least about once a second, also while the server is silent, and before each wait for data;
        // total and received as far as the client knows them. False aborts.
        virtual bool OnProgress(int64_t total, int64_t received) = 0;
    };

    // How a transfer ended.
    struct Outcome {
        CURLcode code = CURLE_OK;
        long status = 0;        // of the last answer
        std::string errorText;  // the client's own words for a failure; empty when it has none
        bool paused = false;    // the listener paused the answer: it stays open in the client
    };

    // Null when the client cannot be made. The listener must outlive the client.
    static std::unique_ptr<HttpClient> Create(Listener& listener);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // For the request settings, which the owner sets before Perform.
    CURL* Handle() const { return easy_.get(); }

    // Sends the request to url and runs its answer until it ends or the listener pauses it; with
    // continued, resumes the paused answer instead of sending a request.
    Outcome Perform(const std::string& url, bool continued);
    // Ends a paused answer unread; its connection cannot serve another request and is closed.
    void DropPaused();
    // The URL the last request ended at, after redirects.
    std::string EffectiveUrl() const;
    // Writes the requests sent and the client's own remarks to the debug log.
    void SetVerbose(bool verbose);
    // The receive batching of the client's connection; the listener tells it about the body it keeps.
    ReceiveBatch& Batch() { return batch_; }

private:
    struct EasyDeleter {
        void operator()(CURL* h) const { curl_easy_cleanup(h); }
    };
    struct MultiDeleter {
        void operator()(CURLM* m) const { curl_multi_cleanup(m); }
    };

    explicit HttpClient(Listener& listener);
    CURLcode RunTransfer();
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
    static size_t OnBodyData(char* data, size_t size, size_t count, void* self);
    static int OnTransferInfo(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t);
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static int OnSocketOpened(void* self, curl_socket_t socket, curlsocktype purpose);
    static int OnSocketClosed(void* self, curl_socket_t socket);

    Listener& listener_;
    // Declared before the handles, which report their sockets' close to it when they go.
    ReceiveBatch batch_;
    std::unique_ptr<CURL, EasyDeleter> easy_;
    // Drives the handle's transfers and keeps their connections; a paused answer stays in it.
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    bool paused_ = false;
    // The head of the answer being read.
    long status_ = 0;
    std::string reason_;
    std::vector<std::string> lines_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};  // the handle's error text of its last transfer
};

}  // namespace pollwick
