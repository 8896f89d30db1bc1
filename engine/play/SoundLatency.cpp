#include "engine/play/SoundLatency.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/base/Myutils.h"
#include "engine/play/Clock.h"
#include "platform/Event.h"
#include "platform/Thread.h"

namespace {

// The first answers come quickly, so that the first picture already waits for the sound it belongs to;
// later ones only follow the device's clock and the server's changes (a stall of the server moves
// when the rest is heard).
constexpr unsigned kFirstAskMs = 5;
constexpr unsigned kSteadyAskMs = 250;
// Through a gap (the file is paused) the probe only looks now and then whether it has ended; the end
// of a gap wakes it at once.
constexpr unsigned kGapWaitMs = 2000;
// After a write the server has the data only once SDL's thread has sent it.
constexpr double kWriteSettleSeconds = 0.002;
// A server whose answers have not settled by then is taken as absent.
constexpr double kGiveUpSeconds = 3.0;
constexpr unsigned kRetryMs = 3;

// The libpulse entry points the probe calls, bound at run time like every other library of the engine.
// clang-format off
#define STREVIO_PULSE_API(X)                                                                    \
    X(MainloopNew, "pa_mainloop_new", decltype(&::pa_mainloop_new))                             \
    X(MainloopFree, "pa_mainloop_free", decltype(&::pa_mainloop_free))                          \
    X(MainloopGetApi, "pa_mainloop_get_api", decltype(&::pa_mainloop_get_api))                  \
    X(MainloopIterate, "pa_mainloop_iterate", decltype(&::pa_mainloop_iterate))                 \
    X(MainloopWakeup, "pa_mainloop_wakeup", decltype(&::pa_mainloop_wakeup))                    \
    X(ContextNew, "pa_context_new", decltype(&::pa_context_new))                                \
    X(ContextConnect, "pa_context_connect", decltype(&::pa_context_connect))                    \
    X(ContextDisconnect, "pa_context_disconnect", decltype(&::pa_context_disconnect))           \
    X(ContextUnref, "pa_context_unref", decltype(&::pa_context_unref))                          \
    X(ContextGetState, "pa_context_get_state", decltype(&::pa_context_get_state))               \
    X(SinkInputList, "pa_context_get_sink_input_info_list",                                     \
      decltype(&::pa_context_get_sink_input_info_list))                                         \
    X(OperationGetState, "pa_operation_get_state", decltype(&::pa_operation_get_state))         \
    X(OperationUnref, "pa_operation_unref", decltype(&::pa_operation_unref))                    \
    X(ProplistGets, "pa_proplist_gets", decltype(&::pa_proplist_gets))
// clang-format on

struct TPulseEntries {
#define STREVIO_PULSE_MEMBER(name, exported, type) type name = nullptr;
    STREVIO_PULSE_API(STREVIO_PULSE_MEMBER)
#undef STREVIO_PULSE_MEMBER
};

// The library, loaded for the probe's life.
class TPulseLibrary {
public:
    TPulseLibrary() {
        std::string error;
        handle_ = MyLoadLibrary("", "libpulse.so.0", error);
        if (!handle_) {
            return;
        }
        try {
#define STREVIO_PULSE_BIND(name, exported, type) FixupStub("libpulse.so.0", handle_, exported, false, pa.name);
            STREVIO_PULSE_API(STREVIO_PULSE_BIND)
#undef STREVIO_PULSE_BIND
        } catch (const ELoadError&) {
            MyFreeLibrary(handle_);
            handle_ = nullptr;
        }
    }
    ~TPulseLibrary() {
        if (handle_) {
            MyFreeLibrary(handle_);
        }
    }
    TPulseLibrary(const TPulseLibrary&) = delete;
    TPulseLibrary& operator=(const TPulseLibrary&) = delete;

    bool Loaded() const { return handle_ != nullptr; }

    TPulseEntries pa;

private:
    void* handle_ = nullptr;
};

// What one listing of the server's playback streams found for this process.
struct TStreamLatency {
    uint32_t index = PA_INVALID_INDEX;
    double latency = NAN;  // seconds from now until the stream's last written byte is heard
};

}  // namespace

// The thread that asks the server. Its own main loop and connection, so that SDL's stream is not
// touched.
class TLatencyProbe : public platform::TThread {
public:
    explicit TLatencyProbe(TSoundLatency& owner) : platform::TThread("sound latency"), owner_(owner) {}
    ~TLatencyProbe() override {
        Terminate();
        wake_.SetEvent();
        if (mainloop_ && lib_.Loaded()) {
            lib_.pa.MainloopWakeup(mainloop_);
        }
        TerminateAndWait();
        Disconnect();
    }
    TLatencyProbe(const TLatencyProbe&) = delete;
    TLatencyProbe& operator=(const TLatencyProbe&) = delete;

    void Wake() { wake_.SetEvent(); }

    // Called before Start: false when there is no library or no main loop.
    bool Prepare() {
        if (!lib_.Loaded()) {
            return false;
        }
        mainloop_ = lib_.pa.MainloopNew();
        return mainloop_ != nullptr;
    }

protected:
    void Execute() override {
        if (!Connect()) {
            owner_.NoteFailed();
            return;
        }
        double start = GetSystemTime();
        bool settled = false;
        unsigned run = owner_.Run();
        while (!Terminated()) {
            if (owner_.InGap()) {
                wake_.WaitFor(kGapWaitMs);
                continue;
            }
            if (run != owner_.Run()) {
                // A gap ended: the server fills its buffer again, as at the start.
                run = owner_.Run();
                owner_.DropAnswers();
                settled = false;
                start = GetSystemTime();
            }
            const std::optional<bool> answer = AskOnce(run);
            settled = settled || answer.value_or(false);
            if (!settled && GetSystemTime() - start > kGiveUpSeconds) {
                owner_.NoteFailed();
                return;
            }
            const unsigned wait = !answer ? kRetryMs : settled ? kSteadyAskMs : kFirstAskMs;
            wake_.WaitFor(wait);
        }
    }

private:
    bool Iterate() { return !Terminated() && lib_.pa.MainloopIterate(mainloop_, 1, nullptr) >= 0; }

    bool Connect() {
        const TPulseEntries& pa = lib_.pa;
        context_ = pa.ContextNew(pa.MainloopGetApi(mainloop_), "sound latency");
        if (!context_ || pa.ContextConnect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        for (;;) {
            const pa_context_state_t state = pa.ContextGetState(context_);
            if (state == PA_CONTEXT_READY) {
                return true;
            }
            if (!PA_CONTEXT_IS_GOOD(state) || !Iterate()) {
                return false;
            }
        }
    }

    void Disconnect() {
        if (context_) {
            lib_.pa.ContextDisconnect(context_);
            lib_.pa.ContextUnref(context_);
            context_ = nullptr;
        }
        if (mainloop_) {
            lib_.pa.MainloopFree(mainloop_);
            mainloop_ = nullptr;
        }
    }

    static void OnSinkInput(pa_context* /*context*/, const pa_sink_input_info* info, int eol, void* data) {
        auto* self = static_cast<TLatencyProbe*>(data);
        if (eol || !info) {
            return;
        }
        const char* pid = self->lib_.pa.ProplistGets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (!pid || std::atol(pid) != static_cast<long>(getpid())) {
            return;
        }
        // The newest stream of this process is the device's (an old one may linger while it closes).
        TStreamLatency& found = self->found_;
        if (found.index == PA_INVALID_INDEX || info->index > found.index) {
            found.index = info->index;
            found.latency = static_cast<double>(info->buffer_usec + info->sink_usec) / 1000000.0;
        }
    }

    // One listing: no value when it gave no usable answer (the stream was not found, or a write of the
    // callback fell within the listing, where the server's moment is not known), else whether the
    // measure has settled.
    std::optional<bool> AskOnce(unsigned run) {
        const TPulseEntries& pa = lib_.pa;
        const int64_t writtenBefore = owner_.Written();
        const double asked = GetSystemTime();
        if (asked - owner_.LastWriteTime() < kWriteSettleSeconds) {
            return std::nullopt;
        }
        found_ = TStreamLatency{};
        pa_operation* op = pa.SinkInputList(context_, &TLatencyProbe::OnSinkInput, this);
        if (!op) {
            return std::nullopt;
        }
        while (pa.OperationGetState(op) == PA_OPERATION_RUNNING && Iterate()) {
        }
        pa.OperationUnref(op);
        const double answered = GetSystemTime();
        if (found_.index == PA_INVALID_INDEX || owner_.Written() != writtenBefore || writtenBefore == 0) {
            return std::nullopt;
        }
        return owner_.NoteAnswer((asked + answered) / 2, writtenBefore, found_.latency, run);
    }

    TSoundLatency& owner_;
    TPulseLibrary lib_;
    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    platform::TEvent wake_{false, false};
    TStreamLatency found_;
};

TSoundLatency::TSoundLatency(const std::string& driverName, int bytesPerSecond)
    : bytesPerSecond_(bytesPerSecond), origin_(NAN), latencyBeforeGap_(NAN) {
    if (driverName != "pulse" || bytesPerSecond <= 0) {
        failed_ = true;
        return;
    }
    auto probe = std::make_unique<TLatencyProbe>(*this);
    if (!probe->Prepare()) {
        failed_ = true;
        return;
    }
    probe_ = std::move(probe);
    probe_->Start();
}

TSoundLatency::~TSoundLatency() = default;

void TSoundLatency::NoteWritten(int bytes, double time) {
    lastWriteTime_ = time;
    written_ += bytes;
    if (!inGap_.load() || failed_.load()) {
        return;
    }
    // The first write after a gap: the server starts this sound after its buffer has filled again, as
    // deep as before the gap, which holds until its own answers say otherwise.
    {
        std::lock_guard lock(originLock_);
        origin_ = time + latencyBeforeGap_.load() - static_cast<double>(written_.load()) / bytesPerSecond_;
        ++run_;
        inGap_ = false;
    }
    if (probe_) {
        probe_->Wake();
    }
}

void TSoundLatency::NoteGap() {
    if (failed_.load() || inGap_.load()) {
        return;
    }
    latencyBeforeGap_ = HeardTimeOfWritten() - lastWriteTime_.load();
    inGap_ = true;
}

void TSoundLatency::DropAnswers() {
    answerCount_ = 0;
    settled_ = false;
}

double TSoundLatency::HeardTimeOfWritten() const {
    const double origin = origin_.load();
    return origin + static_cast<double>(written_.load()) / bytesPerSecond_;
}

bool TSoundLatency::Measuring() const {
    return !failed_.load();
}

bool TSoundLatency::NoteAnswer(double time, int64_t written, double latency, unsigned run) {
    const double origin = time + latency - static_cast<double>(written) / bytesPerSecond_;
    answers_[answerCount_ % kAnswersKept] = origin;
    ++answerCount_;
    const size_t kept = static_cast<size_t>(std::min(answerCount_, kAnswersKept));
    std::vector<double> sorted(answers_, answers_ + kept);
    std::sort(sorted.begin(), sorted.end());
    // Until the server plays the stream (it fills its buffer first) the answers move with the time
    // asked: the origin is taken once the kept answers agree, and followed from then on.
    if (!settled_ && (kept < kAnswersKept || sorted.back() - sorted.front() > kSettledSpread)) {
        return false;
    }
    settled_ = true;
    std::lock_guard lock(originLock_);
    if (run != run_.load() || inGap_.load()) {
        return false;  // asked before a gap, or within one: the server's buffer has changed since
    }
    origin_ = sorted[kept / 2];
    return true;
}

void TSoundLatency::NoteFailed() {
    failed_ = true;
}
