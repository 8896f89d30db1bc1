// The part threads of a segmented download: the record each part thread shares with its owner downloader,
// and the thread that fetches parts through its own request worker (RequestWorker.h) into the download's
// one file, each at its place. The owner's get() starts the threads, waits for them and checks the whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Thread.h"

namespace pollwick {

class Downloader;
class RequestWorker;

// One part of a segmented download.
struct MyDownload {
    int id = -1;  // 0 upwards in range order
    std::string url;
    std::string fileName;     // the file the part was written into, set by the part thread
    int64_t written = 0;      // bytes of the part from its first on in that file, set by the part thread
    int64_t rangeStart = -1;  // first byte
    int64_t rangeEnd = -1;    // last byte as sent in the Range header (inclusive)
    bool ok = false;
    bool done = false;
    bool rangeRefused = false;  // the server did not answer the range it was asked for
    bool rangeStalled = false;  // its range requests stopped bringing anything
    std::string error;          // why the part failed
    bool queued = false;        // waits to be handed to a thread (owner's Mutex_Queue)
};

// The record of one part thread: the part it works on, guarded by the record's own lock.
class DownloaderSubThreadInfo {
public:
    DownloaderSubThreadInfo(int threadNum, Downloader* owner)
        : threadNum(threadNum), owner_downloader(owner) {}

    void init();                                // NOLINT(readability-identifier-naming): handed-down name
    void locked_setDownload(MyDownload* part);  // NOLINT(readability-identifier-naming): handed-down name
    // The part is this thread's current one (running, or just finished and not yet replaced).
    bool LockedHolds(const MyDownload* part);
    // Copies the current part's request values; false when there is none.
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    bool locked_getDownload(std::string& url, int& id, int64_t& rangeStart, int64_t& rangeEnd);
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    void locked_updateVideoInfo(bool ok, const std::string& fileName, int64_t written, bool rangeRefused,
                                bool rangeStalled, const std::string& error);

    // The tail of the current part may be handed to an idle thread while this one still fetches it:
    // the part's end then moves down, and the transfer writes no byte past it.
    // The byte an answer that goes on into the current part starts it at.
    void LockedSetPosition(int64_t position);
    // A new request of the current part starts at position: its answer's rate is measured afresh.
    void LockedStartAnswer(int64_t position);
    // Noted by the thread before each wait for the answer's data (ReceiveBatch.h): the share of its recent
    // time its client waited, and the bytes that arrived and wait unread.
    void LockedNoteReceive(double waitShare, int64_t unread);
    // Whether the running answer is slow enough that another thread should fetch byte `from` onwards
    // itself: at the answer's rate up to the thread's last note it would reach that byte only after
    // horizon, and it is the link, not this thread, that holds it back (the thread mostly waits for data,
    // and little data waits for it: data that waits for the thread the server has sent already, and a
    // request of another thread would bring it twice).
    bool LockedSlowToReach(int64_t from, std::chrono::steady_clock::duration horizon);
    // How many of n bytes that start at position `from` still belong to the current part; they count as
    // written.
    int64_t LockedClaim(int64_t from, int64_t n);
    // The current part's last byte as it stands now.
    int64_t LockedGetEndLimit();
    // How long the running answer waited for its first byte; zero before it came.
    std::chrono::steady_clock::duration LockedFirstByteAfter();
    // Bytes of the current part not yet written (0 without a running part).
    int64_t LockedGetRemaining(int64_t totalSize);
    // Cuts the unfetched second half off the current part when both halves keep at least minPiece
    // bytes of a file of totalSize bytes and the answer is slow to reach the half (LockedSlowToReach);
    // returns that half (first byte, last byte).
    std::optional<std::pair<int64_t, int64_t>> LockedSplitRemainder(int64_t minPiece, int64_t totalSize,
                                                                    std::chrono::steady_clock::duration horizon);

    const int threadNum;
    Downloader* const owner_downloader;  // NOLINT(readability-identifier-naming): handed-down name

private:
    // Holds the record's lock for its scope; taking and releasing are logged.
    class Guard {
    public:
        explicit Guard(DownloaderSubThreadInfo& info);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        DownloaderSubThreadInfo& info_;
        std::unique_lock<std::mutex> held_;
    };

    bool SlowToReach(int64_t from, std::chrono::steady_clock::duration horizon) const;  // under lock_

    std::mutex lock_;  // guards the fields below and the fields of the part current_ points to
    MyDownload* current_ = nullptr;
    int64_t position_ = 0;  // next byte of the current part to be written
    int64_t endLimit_ = 0;  // last byte of the current part (as sent in the Range header)
    std::chrono::steady_clock::time_point answerStart_{};  // when the running answer's request went out
    int64_t answerBytes_ = 0;                               // the bytes it brought since
    std::chrono::steady_clock::duration firstByteAfter_{};  // from the request to its first byte
    double waitShare_ = 0.0;                                // of the thread's time, waiting for it
    int64_t unread_ = 0;                                    // arrived and not yet read, at the last note
    std::chrono::steady_clock::time_point noted_{};         // of the last note, or the answer's start
};

// A part thread: takes parts from its owner until none is left.
class DownloaderSubThread : public platform::TThread {
public:
    explicit DownloaderSubThread(DownloaderSubThreadInfo& info);
    ~DownloaderSubThread() override;

protected:
    void Execute() override;

private:
    void CheckSite();
    bool InnerDownloadFilePart(const std::string& url, int id, int64_t rangeEnd, int64_t rangeStart,
                               std::string& path, int64_t& written, bool& rangeRefused, bool& rangeStalled,
                               std::string& error);

    DownloaderSubThreadInfo& threadInfo;  // NOLINT(readability-identifier-naming): handed-down name
    // One client for all the parts this thread fetches, so its connection is kept alive between them.
    std::unique_ptr<RequestWorker> worker_;
};

}  // namespace pollwick
