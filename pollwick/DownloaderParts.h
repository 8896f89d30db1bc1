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

#include "platform/FileDescriptor.h"
#include "platform/Thread.h"
#include "pollwick/PartProof.h"
#include "pollwick/RequestOwner.h"

namespace pollwick {

class DownloaderSubThreadInfo;
class RequestWorker;

// One part of a segmented download.
struct MyDownload {
    int id = -1;  // 0 upwards in range order
    std::string url;
    std::string fileName;     // a file of the part's own: none, the parts go into the download's one file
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

// What the part threads report to and ask of the download they fetch parts for, besides what each request
// of theirs does (RequestOwner): the parts to take, the file the parts go into and the proofs of its bytes,
// the bytes the parts bring. The downloader (Downloader.h) implements it; the threads know nothing else of
// it.
class PartsOwner : public RequestOwner {
public:
    // The next part for the thread of record, made the record's current one; null when none is left or
    // worth taking over now. continueAt is the first byte the thread's paused answer would go on with (-1:
    // none): a waiting part that starts there is taken first, so the answer goes on without a new request.
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    virtual MyDownload* getMoreWorkForSubThread(DownloaderSubThreadInfo& record, int64_t continueAt) = 0;
    // Parts wait, or threads other than the one of record still fetch theirs, so that work may still come
    // up for it; false once the download stops or gives up.
    virtual bool OthersStillFetch(DownloaderSubThreadInfo& record) = 0;
    // Counts the ends of parts, each once the thread whose part ended has been handed its next one (or
    // none): a thread notes the count before it looks for work and, finding none, waits until the count
    // changes, for at most `most`, or the download stops. A part that ends between the look and the wait
    // thus ends the wait at once; a thread whose own part just ended looks once more.
    virtual uint64_t WorkGeneration() = 0;
    virtual void WaitForWork(uint64_t seen, std::chrono::milliseconds most) = 0;

    // Opens the one file that the parts go into, each at its place, for reading and writing; never through
    // a symbolic link. Invalid, with errno set, when that fails.
    virtual platform::FileDescriptor OpenPartsFile() = 0;
    // A later run may resume the parts of this one: their bytes are worth syncing and proving.
    virtual bool PartsResumable() const = 0;
    // The parts' file holds, written out, the bytes proof tells: once they are synced to disk, a later run
    // may keep them.
    virtual void ProvePart(const PartProof& proof) = 0;
    // The last byte a request of a part that ends at partLast may ask for: the end of the waiting parts
    // that follow it without a gap, which its answer then brings too.
    virtual int64_t RunOnEnd(int64_t partLast) = 0;
    // Bytes a part brought.
    virtual void SubHTTPReceiveProgress(int64_t delta) = 0;
};

// The record of one part thread: the part it works on, guarded by the record's own lock.
class DownloaderSubThreadInfo {
public:
    DownloaderSubThreadInfo(int threadNum, PartsOwner* owner)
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
    PartsOwner* const owner_downloader;  // NOLINT(readability-identifier-naming): handed-down name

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
