// When the sound handed to SDL's audio device is heard.
//
// SDL 1.2 tells nothing of the device's latency: its SDL_AudioSpec buffer size is only the part that its own
// thread fills at a time, and the sound server in front of the device (PulseAudio) keeps a buffer of its
// own whose depth changes with the server's latency choices and with when the server last took data. So
// through PulseAudio the latency is measured: a thread asks the server now and then how long the data of
// this process's playback stream still takes to be heard (the stream's buffer plus the sink's latency),
// and counts the bytes the callback had handed over when it asked. Each answer fixes when byte N of the
// stream is heard: at origin + N / rate, as long as the device plays on without a gap. The origin is
// known once three answers in a row agree (before, the server is still filling its buffer), and then
// follows the median of the latest three, so that one late answer moves nothing. SDL's device is never
// paused while this runs; a pause of the file is a gap instead (the callback sleeps, the server's buffer
// runs dry): the measure starts again after it, from the latency before the gap until the server's
// answers agree again.
//
// With another driver, or when the server cannot be reached, nothing is measured (Measuring() is false)
// and the caller keeps to what it can know from SDL_AudioSpec.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class TLatencyProbe;

class TSoundLatency {
public:
    // For a device of bytesPerSecond opened through SDL's driver driverName. Measuring starts at once.
    TSoundLatency(const std::string& driverName, int bytesPerSecond);
    ~TSoundLatency();
    TSoundLatency(const TSoundLatency&) = delete;
    TSoundLatency& operator=(const TSoundLatency&) = delete;

    // The callback has handed bytes more to the device; time is when it was called (GetSystemTime).
    void NoteWritten(int bytes, double time);
    // The callback sleeps (the file is paused): the device plays nothing of ours until the next write.
    void NoteGap();
    // When the last byte handed so far will be heard (GetSystemTime seconds); NaN while not yet known.
    double HeardTimeOfWritten() const;
    // The latency is being measured (the driver is PulseAudio's and the server answers, or has not yet
    // failed to). While this is true and HeardTimeOfWritten() is NaN, when sound is heard is unknown.
    bool Measuring() const;

    // Used by the probe thread.
    int64_t Written() const { return written_.load(); }
    double LastWriteTime() const { return lastWriteTime_.load(); }
    int BytesPerSecond() const { return bytesPerSecond_; }
    // One answer of the server, asked in the given run: at time, bytes written so far were heard after
    // latency seconds. True once the answers have settled.
    bool NoteAnswer(double time, int64_t written, double latency, unsigned run);
    void NoteFailed();
    // In a gap: nothing to ask the server about.
    bool InGap() const { return inGap_.load(); }
    // Counts the gaps that have ended; the answers taken before one are dropped.
    unsigned Run() const { return run_.load(); }
    void DropAnswers();

private:
    static constexpr int kAnswersKept = 3;
    // Seconds within which the kept answers agree once the server plays the stream.
    static constexpr double kSettledSpread = 0.002;

    const int bytesPerSecond_;
    std::atomic<int64_t> written_{0};
    std::atomic<double> lastWriteTime_{0.0};
    // When byte 0 of the count is heard (seconds), the median of the answers kept; NaN before the first.
    std::atomic<double> origin_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> inGap_{false};
    std::atomic<unsigned> run_{0};
    // Heard time minus write time when the last gap began; NaN when not known then.
    std::atomic<double> latencyBeforeGap_;
    // Orders a new run's origin against an answer of the run before (each thread takes it briefly).
    std::mutex originLock_;
    // The probe thread only.
    double answers_[kAnswersKept] = {};
    int answerCount_ = 0;
    bool settled_ = false;
    std::unique_ptr<TLatencyProbe> probe_;
};
