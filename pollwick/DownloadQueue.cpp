/*
 * Feeds downloads to a fixed set of worker slots from a waiting list, checked by a timer on the
 * owning thread. addSite appends an item unless the same object is already waiting, tracked by raw
 * pointer in queued_, and starts the timer; OnQueueTimer hands waiting items to suspended workers
 * and restarts itself while items remain. Mutex_Queue guards the waiting list and the worker
 * flags, and counts and state changes are posted as messages to the main form. stopDownloads
 * cancels every worker and empties the list, and the destructor stops, then joins, each worker.
 */
#include "pollwick/DownloadQueue.h"

#include <algorithm>

#include "platform/Dispatcher.h"
#include "platform/qt/WindowMessages.h"
#include "pollwick/Configuration.h"
#include "winutils/Winutils_debug.h"

namespace pollwick {

namespace {

using winutils::DebugLog;
using winutils::kDebugGeneral;
using winutils::kDebugStatusLocks;

// The timer is stopped at each tick and restarted only while items wait, so a queue with no free
// worker is looked at every 250 ms.
constexpr int kTimerIntervalMs = 250;
constexpr unsigned kWorkerJoinStepMs = 1000;

}  // namespace

DownloadQueue::DownloadQueue(QObject* mainForm, std::function<void()> setProgressBarFull)
    : mainForm_(mainForm), setProgressBarFull_(std::move(setProgressBarFull)) {
    CreateWorkers();
    timer_.setInterval(kTimerIntervalMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { OnQueueTimer(); });
}

DownloadQueue::~DownloadQueue() {
    // Cancels every worker, marks shutdown and stops the timer before the workers are ended below.
    stopDownloads(true);
    for (Slot& slot : slots_) {
        if (!slot.thread) {
            continue;
        }
        slot.thread->Terminate();
        // The stop above ends a running download within about a second; say so in the log while waiting.
        while (!slot.thread->WaitFor(kWorkerJoinStepMs)) {
            DebugLog(kDebugGeneral, "DownloadQueue::~DownloadQueue: waiting for worker %d",
                     slot.info->threadNum);
        }
        slot.thread.reset();
    }
}

bool DownloadQueue::LockQueue(const char* file, int line) {
    // Always returns true; file and line serve only the lock log.
    Mutex_Queue.lock();
    DebugLog(kDebugStatusLocks, "DownloadQueue::LockQueue: %s:%d", file, line);
    return true;
}

void DownloadQueue::UnlockQueue(const char* file, int line) {
    DebugLog(kDebugStatusLocks, "DownloadQueue::UnlockQueue: %s:%d", file, line);
    Mutex_Queue.unlock();
}

void DownloadQueue::CreateWorkers() {
    // Four workers without a configuration; the configured count is read under Prefs_Lock and
    // capped at kSlots.
    int count = 4;
    if (gConfig) {
        gConfig->Prefs_Lock(__FILE__, __LINE__);
        count = gConfig->Preferences.ThreadCount;
        gConfig->Prefs_Unlock(__FILE__, __LINE__);
    }
    for (int n = 0; n < std::min(count, kSlots); ++n) {
        Slot& slot = slots_[n];
        // Filled slots are skipped, so a later call, such as the one in addSite, fills only slots
        // left empty by an earlier failure.
        if (slot.info) {
            continue;
        }
        try {
            auto info = std::make_unique<DownloadQueueThreadInfo>(n, this);
            slot.thread = std::make_unique<DownloadQueueThread>(*info);
            // The info moves into the slot only after the worker was built; moving the unique_ptr
            // keeps its object where it is, so the reference the worker holds stays valid. A
            // failed worker leaves the slot empty.
            slot.info = std::move(info);
        } catch (const std::exception& e) {
            DebugLog(kDebugGeneral, "DownloadQueue: could not create worker %d: %s", n, e.what());
            slot.thread.reset();
        }
    }
}

void DownloadQueue::addSite(const std::shared_ptr<MyVideo>& item) {
    CreateWorkers();
    LockQueue(__FILE__, __LINE__);
    // Duplicates are judged by object address, not content; the timer is still started for them.
    if (queued_.count(item.get()) != 0) {
        DebugLog(kDebugGeneral,
                 "DownloadQueue::DownloadQueueThread::addSite[%p]: ALREADY QUEUED - Not adding",
                 static_cast<const void*>(item.get()));
    } else {
        waiting_.push_back(item);
        queued_.insert(item.get());
    }
    showActiveDownloadCount(WaitingCountLocked());
    UnlockQueue(__FILE__, __LINE__);
    timer_.start();
}

void DownloadQueue::OnQueueTimer() {
    // Stopped first so that it does not tick again while this tick holds the lock.
    timer_.stop();
    LockQueue(__FILE__, __LINE__);
    try {
        Post(kMsgWaitingCount, WaitingCountLocked(), 0);
        for (int n = 0; n < kSlots && !waiting_.empty(); ++n) {
            Slot& slot = slots_[n];
            // A slot is used only when it has a worker, the worker is suspended and
            // locked_checkIfHasVideoCopy is false.
            if (!slot.thread || !slot.thread->IsSuspended() || slot.info->locked_checkIfHasVideoCopy()) {
                continue;
            }
            std::shared_ptr<MyVideo> item = waiting_.front();
            waiting_.pop_front();
            // Erased from queued_ as it leaves the list, so the same item can be added again
            // later.
            queued_.erase(item.get());
            slot.thread->handleSite(item);
        }
        showActiveDownloadCount(WaitingCountLocked());
        if (!waiting_.empty()) {
            timer_.start();
        } else {
            Post(kMsgQueueIdle, 0, 0);
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "DownloadQueue::OnQueueTimer: EXCEPTION %s", e.what());
    }
    UnlockQueue(__FILE__, __LINE__);
}

// Running workers are those not suspended; both numbers go out in one message, waiting in wParam
// and running in lParam.
int DownloadQueue::showActiveDownloadCount(int waiting) {
    int running = 0;
    for (const Slot& slot : slots_) {
        if (slot.thread && !slot.thread->IsSuspended()) {
            ++running;
        }
    }
    Post(kMsgActiveDownloadCount, waiting, running);
    return running;
}

void DownloadQueue::stopDownloads(bool shutdown) {
    LockQueue(__FILE__, __LINE__);
    for (Slot& slot : slots_) {
        if (slot.info) {
            // Cancelling comes before the list is cleared, under the same lock, so no worker
            // receives a waiting item in between.
            slot.info->locked_setCancel(true);
        }
    }
    waiting_.clear();
    queued_.clear();
    Post(kMsgStopped, 0, 0);
    for (Slot& slot : slots_) {
        if (slot.info) {
            slot.info->locked_setShutdown(shutdown);
        }
    }
    if (shutdown) {
        timer_.stop();
    } else {
        // Without shutdown the timer runs again; with the list now empty its next tick posts
        // kMsgQueueIdle.
        timer_.start();
    }
    UnlockQueue(__FILE__, __LINE__);
}

DownloadQueueThreadInfo* DownloadQueue::Info(int slot) {
    if (slot < 0 || slot >= kSlots) {
        // nullptr also comes back for an empty slot in range.
        return nullptr;
    }
    return slots_[slot].info.get();
}

bool DownloadQueue::AllWorkersSuspended() {
    // Taken without the queue lock; an empty slot counts as suspended.
    return std::all_of(slots_.begin(), slots_.end(),
                       [](const Slot& slot) { return !slot.thread || slot.thread->IsSuspended(); });
}

int DownloadQueue::WaitingCount() {
    LockQueue(__FILE__, __LINE__);
    const int count = WaitingCountLocked();
    UnlockQueue(__FILE__, __LINE__);
    return count;
}

void DownloadQueue::Post(unsigned msg, std::intptr_t wParam, std::intptr_t lParam) {
    // Without a main form the message is dropped.
    if (mainForm_) {
        platform::PostMessage(mainForm_, msg, wParam, lParam);
    }
}

void DownloadQueue::SetProgressBarFull() {
    if (!setProgressBarFull_) {
        return;
    }
    try {
        // An exception from the callback is logged and goes no further.
        platform::Synchronize(setProgressBarFull_);
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "DownloadQueue::SetProgressBarFull: %s", e.what());
    }
}

}  // namespace pollwick
