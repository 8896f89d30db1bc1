/*
 * Decodes every audio stream of a file on a worker thread into one ring buffer per stream, from
 * which callers read the streams side by side (combined) or summed (mixed). DoStart fixes the
 * output format and starts TDecoderThread, which runs ExcudeDecode: it serves seek requests,
 * decodes, writes each block to its stream's buffer and sets FDataSignal on each pass. Readers
 * wait for data through WaitData and ask for seeks through Seek, which raises FSeekReq and waits
 * on FSeekSignal. The worker sets FCurrentPTS only while it is unset, and readers advance it.
 * DoStop sets FBroken, wakes every wait, ends the buffers and joins the worker.
 */
#include "engine/tools/AudioDecoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/FFUtils.h"
#include "engine/load/FFAPI.h"

namespace {

// Waits on the worker are made in slices so that a stop is seen at once, and end after a bound.
constexpr unsigned kWaitSliceMs = 100;
// Bounds a reader's wait for data or for a seek's answer.
constexpr auto kWorkerAnswerTimeout = std::chrono::seconds(30);
constexpr unsigned kJoinLogIntervalMs = 5000;

// Throws instead of aborting, so a broken precondition reaches the caller as std::logic_error.
void AssertThat(bool condition) {
    if (!condition) {
        throw std::logic_error("Assertion failure");
    }
}

}  // namespace

TDecoderThread::TDecoderThread(TAudioDecoder& ADecoder) : TThread("AudioDecoder"), FDecoder(ADecoder) {}

TDecoderThread::~TDecoderThread() {
    TerminateAndWait();
}

void TDecoderThread::Execute() {
    FDecoder.ExcudeDecode();
}

TAudioDecoder::TAudioDecoder() = default;

TAudioDecoder::~TAudioDecoder() {
    // The base destructors cannot reach this class's CloseFile any more; the worker must end first.
    TAudioDecoder::CloseFile();
    FDataSignal.SetEvent();
    FSeekSignal.SetEvent();
}

void TAudioDecoder::CloseFile() {
    // The worker is joined before the base class closes the file it reads from.
    DoStop();
    TFFDecoder::CloseFile();
}

void TAudioDecoder::CloseAudioResampler() {
    TFFDecoder::CloseAudioResampler();
    // Each stream's own resampler goes too, not only the base one.
    for (TAudioParam& param : FAudioParams) {
        TFFDecoder::CloseAudioResampler(param.swr_ctx);
    }
}

bool TAudioDecoder::IsAudio(int index) const {
    // False when no file is open or the index is out of range.
    return FFileHandle && index >= 0 && index < FStreamCount &&
           FFileHandle->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

void TAudioDecoder::DoStart(bool ANoSleep) {
    DoStop();
    // DoStop leaves FBuffers empty, so the assertion checks mainly that a file is open with its
    // own handle.
    AssertThat(FFileHandle != nullptr && FOwnHandle && FBuffers.empty());
    const int format = DesireAudioSampleFormat();
    // Only U8, S16 and S32 can be mixed in DoRead; any other wanted format falls back to S16.
    if (format != AV_SAMPLE_FMT_U8 && format != AV_SAMPLE_FMT_S16 && format != AV_SAMPLE_FMT_S32) {
        SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16);
    }
    sampleFormat_ = DesireAudioSampleFormat();
    bytesPerSample_ = ff::av_get_bytes_per_sample(static_cast<AVSampleFormat>(sampleFormat_));
    channels_ = DesireAudioChannels();
    sampleRate_ = DesireAudioSampleRate();
    // One buffer for every stream, audio or not, so a stream index addresses its buffer directly.
    for (int i = 0; i < FStreamCount; ++i) {
        FBuffers.push_back(std::make_unique<TCircularBuffer>());
        FBuffers.back()->WaitForData = false;
    }
    FAudioParams.resize(static_cast<size_t>(std::max(FStreamCount, 0)));
    FNoSleep = ANoSleep;
    // Unset, so the first decoded block gives the buffered data's start time.
    FCurrentPTS = AV_NOPTS_VALUE;
    atEnd_ = false;
    FBroken = false;
    FThread = std::make_unique<TDecoderThread>(*this);
    FThread->Start();
}

void TAudioDecoder::DoStop() {
    // Set first: it ends the worker's loop and every reader's wait.
    FBroken = true;
    FSeekReq = false;
    FDataSignal.SetEvent();
    FSeekSignal.SetEvent();
    for (auto& buffer : FBuffers) {
        // Ends the buffers before the join, since the worker may be waiting in Write for room.
        buffer->Terminate();
    }
    if (FThread) {
        FThread->Terminate();
        // The worker may be inside a blocking read; the read time-out ends it. Say so while waiting.
        while (!FThread->WaitFor(kJoinLogIntervalMs)) {
            FFLogger().Log(this, llWarning, "TAudioDecoder.DoStop: waiting for the decoding thread to end");
        }
        FThread.reset();
    }
    // Freed only after the worker that uses them is gone.
    FAudioCodecs.clear();
    FBuffers.clear();
    FAudioParams.clear();
}

void TAudioDecoder::HandleSeekRequest() {
    try {
        // Flushes the decoders, drops the buffered samples and forgets each stream's expected
        // time, so nothing from before the seek is read.
        for (auto& codec : FAudioCodecs) {
            if (codec) {
                ff::avcodec_flush_buffers(codec.get());
            }
        }
        for (auto& buffer : FBuffers) {
            buffer->Reset();
        }
        for (TAudioParam& param : FAudioParams) {
            param.next_pts = AV_NOPTS_VALUE;
        }
        FCurrentPTS = AV_NOPTS_VALUE;
        FSeekIndex = -1;  // file-level times
        FSeekResult = TFFDecoder::Seek(FSeekPTS, FSeekFlags.load());
        // Recomputed because the seek may clear the end-of-file marks.
        atEnd_ = FEOF && FEOFpkt;
    } catch (const std::exception& e) {
        // The request is still answered below, so a requester does not wait out its time-out.
        FFLogger().Log(this, llError, std::string("TAudioDecoder seek: ") + e.what());
    }
    // Cleared before the signal, so a requester that wakes finds the request served and
    // FSeekResult final.
    FSeekReq = false;
    FSeekSignal.SetEvent();
}

void TAudioDecoder::ExcudeDecode() {
    while (!FBroken) {
        // A pending seek is served before any further decoding.
        if (FSeekReq) {
            HandleSeekRequest();
        } else if (FEOF && FEOFpkt) {
            // At the end of the file, polls every 100 ms for a seek or a stop.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (DoDecode() && !FBroken) {
            int64_t unset = AV_NOPTS_VALUE;
            // Sets the time only while it is unset, that is, after a start or seek; afterwards the
            // reader advances it.
            FCurrentPTS.compare_exchange_strong(unset, FWaveInfo.PTS);
            const int index = FWaveInfo.StreamIndex;
            // A block of a stream without a buffer is dropped.
            if (index >= 0 && index < static_cast<int>(FBuffers.size())) {
                // The writer waits here when the reader lags far behind.
                FBuffers[static_cast<size_t>(index)]->Write(FWaveInfo.Buffer, FWaveInfo.Size);
            }
        }
        atEnd_ = FEOF && FEOFpkt;
        // Gives the reader time unless FNoSleep was asked for at start.
        if (!FNoSleep) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Wakes WaitData after every pass, whether data was written or not.
        FDataSignal.SetEvent();
    }
}

AVCodecContext* TAudioDecoder::OpenAudioDecoder2(int index) {
    if (FAudioCodecs.empty()) {
        // Sized on the first call; each stream's decoder is opened when its first packet arrives.
        FAudioCodecs.resize(static_cast<size_t>(FStreamCount));
    }
    TDecoderCodecPtr& entry = FAudioCodecs[static_cast<size_t>(index)];
    if (!entry) {
        entry = OpenStreamDecoder(index);
    }
    return entry.get();
}

bool TAudioDecoder::DoDecode() {
    if (FAudioStreamCount <= 1) {
        // With at most one audio stream the base decoding path is used.
        return DecodeAudio(-1);
    }
    FLastPTS = AV_NOPTS_VALUE;
    const auto step = [this](AVPacket* packet) {
        // A null packet drains each opened decoder and returns the first nonzero result.
        if (!packet) {
            // What a decoder still holds, after the end of the file above all.
            for (size_t i = 0; i < FAudioCodecs.size(); ++i) {
                if (FAudioCodecs[i]) {
                    const int result = DoDecodeAudio(&FAudioParams[i], FAudioCodecs[i].get(), nullptr);
                    if (result != 0) {
                        return result;
                    }
                }
            }
            return 0;
        }
        // An empty packet marks the end: each decoder gets a null packet and starts draining.
        if (!packet->data && packet->size == 0) {
            // The end of the file: every stream gives out its last samples, none is cut short.
            for (auto& codec : FAudioCodecs) {
                if (codec) {
                    ff::avcodec_send_packet(codec.get(), nullptr);
                }
            }
            return 0;
        }
        AVCodecContext* codec = OpenAudioDecoder2(packet->stream_index);
        if (!codec) {
            // A stream whose decoder cannot be opened ends the step with -1.
            return -1;
        }
        return DoDecodeAudio(&FAudioParams[static_cast<size_t>(packet->stream_index)], codec, packet);
    };
    // IsAudio selects the streams and step handles each of their packets.
    return ReadingLoop(
        "DoDecode()", [this](int stream) { return IsAudio(stream); }, step, FFirstAudioStreamIndex);
}

int TAudioDecoder::QuerySize() {
    // Returns the smallest amount held across the audio buffers, since a read takes the same
    // amount from each. For example, 4096 and 1024 bytes give 1024; an empty buffer gives 0 at
    // once, and no audio stream gives 0.
    int size = -1;
    for (size_t i = 0; i < FBuffers.size(); ++i) {
        if (IsAudio(static_cast<int>(i))) {
            const int held = FBuffers[i]->DataSize();
            if (held == 0) {
                return 0;
            }
            size = size < 0 ? held : std::min(size, held);
        }
    }
    return std::max(size, 0);
}

// Waits until every audio buffer holds ASize bytes, or until the end, a stop or 30 seconds, and
// returns the smallest amount held. The loop waits for at least one worker pass even when enough
// is held already.
int TAudioDecoder::WaitData(int ASize) {
    int size = QuerySize();
    const auto deadline = std::chrono::steady_clock::now() + kWorkerAnswerTimeout;
    do {
        if (atEnd_ || FBroken) {
            break;
        }
        // Reset before the wait, so only a pass made after it counts.
        FDataSignal.ResetEvent();
        while (!FBroken && FDataSignal.WaitFor(kWaitSliceMs) != platform::wrSignaled) {
            if (std::chrono::steady_clock::now() > deadline) {
                FFLogger().Log(this, llWarning, "TAudioDecoder.WaitData: no data from the decoding thread");
                // On time-out, returns what is held instead of failing.
                return QuerySize();
            }
        }
        size = QuerySize();
    } while (size < ASize);
    return size;
}

// Microseconds to bytes of one stream, rounded to whole samples first. For example, 1,000,000 µs
// at 44100 Hz in stereo S16 gives 88200 × 2 = 176400 bytes.
int64_t TAudioDecoder::DurationToBytes(int64_t ADuration) const {
    if (ADuration <= 0) {
        return 0;
    }
    return std::llround(static_cast<double>(ADuration) * sampleRate_ * channels_ / 1000000.0) *
           bytesPerSample_;
}

int64_t TAudioDecoder::BytesToDuration(int64_t ASize) const {
    if (ASize <= 0) {
        return 0;
    }
    // The inverse: 176400 bytes / 2 / 2 / 44100 = 1 s, or 1,000,000 µs.
    return std::llround(static_cast<double>(ASize) * 1000000.0 / bytesPerSample_ / channels_ / sampleRate_);
}

// Aligns the buffered data with APTS. Within the threshold nothing changes; a time behind the
// data, or one past what is buffered, makes the worker seek; a time within the buffered data is
// reached by discarding.
int TAudioDecoder::DoSeek(int ASize, int64_t APTS) {
    // With no known time and nothing buffered, waits for the first block so that FCurrentPTS gets
    // set.
    if (FCurrentPTS == AV_NOPTS_VALUE && ASize == 0) {
        ASize = WaitData(1);
    }
    const int64_t current = FCurrentPTS;
    if (current == AV_NOPTS_VALUE) {
        return ASize;
    }
    if (std::llabs(APTS - current) <= FPTSThreshold) {
        return ASize;
    }
    if (APTS < current) {
        Seek(APTS, {sfBackward});
        return WaitData(1);
    }
    // Whole sample frames only, so that no channel is shifted into its neighbour.
    const int64_t frame = static_cast<int64_t>(bytesPerSample_) * channels_;
    // For example, 10000 µs ahead at 44100 Hz in stereo S16 gives 882 samples × 2 = 1764 bytes,
    // which is already a multiple of the 4-byte frame.
    const int64_t bytes = DurationToBytes(APTS - current) / frame * frame;
    // ASize is the smallest amount held by any stream, so every audio buffer can discard that many
    // bytes.
    if (ASize >= bytes) {
        for (size_t i = 0; i < FBuffers.size(); ++i) {
            if (IsAudio(static_cast<int>(i))) {
                FBuffers[i]->Discard(static_cast<int>(bytes));
            }
        }
        FCurrentPTS = APTS;
        return QuerySize();
    }
    Seek(APTS, {});
    return WaitData(1);
}

bool TAudioDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
    if (FBroken) {
        return false;
    }
    // Reset before the request is raised, so an earlier signal does not count as this seek's
    // answer.
    FSeekSignal.ResetEvent();
    FSeekResult = false;
    FSeekPTS = APTS;
    FSeekFlags = ASeekFlags;
    // Emptied here too, so a reader meanwhile sees none of the old data.
    for (auto& buffer : FBuffers) {
        buffer->Reset();
    }
    // Raised last: the worker reads the target and flags only once it sees the request.
    FSeekReq = true;
    const auto deadline = std::chrono::steady_clock::now() + kWorkerAnswerTimeout;
    while (!FBroken && FSeekSignal.WaitFor(kWaitSliceMs) != platform::wrSignaled) {
        if (std::chrono::steady_clock::now() > deadline) {
            FFLogger().Log(this, llError, "TAudioDecoder.Seek: the decoding thread did not answer");
            return false;
        }
    }
    // False after a failed seek, a stop or a time-out.
    return FSeekResult && !FBroken;
}

void TAudioDecoder::AdvanceCurrentPTS(int bytes) {
    int64_t current = FCurrentPTS;
    if (current != AV_NOPTS_VALUE && bytes > 0) {
        // Only the reader moves a set time; the worker only sets an unset one.
        FCurrentPTS.compare_exchange_strong(current, current + BytesToDuration(bytes));
    }
}

// Reads up to ACount bytes of output and returns how many were written. With a null buffer it only
// returns how many bytes could be read now.
int TAudioDecoder::DoRead(void* ABuffer, int ACount, int64_t APTS, int64_t ADuration, bool combined) {
    const int streams = FAudioStreamCount;
    if (FBroken || streams <= 0) {
        return -1;
    }
    AssertThat(bytesPerSample_ > 0);
    const int frame = bytesPerSample_ * channels_;
    // Reads of the combined form count every stream; the mixed one counts a single stream.
    const int n = combined ? streams : 1;
    // Rounds down to whole frames of every stream. For example, ACount 4100 in S16 stereo combined
    // over 2 streams gives 4100 / 2 / 2 / 2 = 512, that is 4 × 512 × 2 = 4096 bytes.
    int64_t want = static_cast<int64_t>(frame) * (ACount / bytesPerSample_ / channels_ / n) * n;
    if (ADuration > 0) {
        // A duration caps each stream's share, so the cap is multiplied by the stream count.
        want = std::min(want, DurationToBytes(ADuration) * n);
    }
    int64_t size = QuerySize();
    if (APTS != AV_NOPTS_VALUE) {
        // Aligns the buffered data with the asked time before measuring it.
        size = DoSeek(static_cast<int>(size), APTS);
    }
    size *= n;
    if (size < want) {
        if (ABuffer) {
            // With a duration, waits for a full share; otherwise any data will do.
            const int64_t needed = ADuration > 0 ? want / n : 1;
            want = std::min(want, static_cast<int64_t>(WaitData(static_cast<int>(needed))) * n);
        } else {
            // A size query reports only what is held now.
            want = size;
        }
    }
    int count = static_cast<int>(static_cast<int64_t>(frame) * (want / bytesPerSample_ / channels_ / n) * n);
    if (!ABuffer || count <= 0) {
        return count;
    }
    const int perStream = count / n;
    if (static_cast<int>(FBuffer.size()) < perStream) {
        FBuffer.resize(static_cast<size_t>(perStream));
    }
    // Silence is 0x80 for unsigned 8-bit samples and 0 for the signed formats. The output is
    // filled with it first, so a short read leaves silence rather than stale bytes.
    const uint8_t silence = sampleFormat_ == AV_SAMPLE_FMT_U8 ? 0x80 : 0;
    auto* out = static_cast<uint8_t*>(ABuffer);
    std::memset(out, silence, static_cast<size_t>(count));
    std::memset(FBuffer.data(), silence, static_cast<size_t>(perStream));
    int k = 0;
    for (size_t i = 0; i < FBuffers.size(); ++i) {
        if (!IsAudio(static_cast<int>(i))) {
            continue;
        }
        if (streams < 2) {
            // A single stream is read straight into the output.
            count = std::max(FBuffers[i]->Read(out, count), 0);
            break;
        }
        // Each stream goes through the scratch buffer FBuffer before it is placed or mixed.
        const int got = std::max(FBuffers[i]->Read(FBuffer.data(), perStream), 0);
        if (got % frame != 0) {
            FFLogger().Log(this, llError,
                           "TODO: LCount=%d, Result=%d, FWaveInfo.BytesPerSample * FDesireAudioChannels=%d",
                           got, count, frame);
        }
        if (combined) {
            for (int m = 0; m < got / frame; ++m) {
                // Frame m of the k-th audio stream goes to slot m × streams + k: with 2 streams,
                // stream 0 fills slots 0, 2, 4 and stream 1 fills slots 1, 3, 5.
                std::memcpy(out + static_cast<ptrdiff_t>(frame) * (m * streams + k),
                            FBuffer.data() + static_cast<ptrdiff_t>(frame) * m, static_cast<size_t>(frame));
            }
        } else if (sampleFormat_ == AV_SAMPLE_FMT_U8) {
            // Mixed reads add each stream into the output at full volume.
            MixAudioU8(FBuffer.data(), out, got, kMaxAudioVolume);
        } else if (sampleFormat_ == AV_SAMPLE_FMT_S16) {
            MixAudioS16(FBuffer.data(), out, got, kMaxAudioVolume);
        } else if (sampleFormat_ == AV_SAMPLE_FMT_S32) {
            MixAudioS32(FBuffer.data(), out, got, kMaxAudioVolume);
        } else {
            // DoStart admits only the three formats above.
            throw std::logic_error("Never occur");
        }
        ++k;
    }
    // The time moves by one stream's share of the bytes read.
    AdvanceCurrentPTS(count / n);
    return count;
}

int TAudioDecoder::DoReadCombined(void* ABuffer, int ACount, int64_t APTS, int64_t ADuration) {
    return DoRead(ABuffer, ACount, APTS, ADuration, true);
}

int TAudioDecoder::DoReadMixed(void* ABuffer, int ACount, int64_t APTS, int64_t ADuration) {
    return DoRead(ABuffer, ACount, APTS, ADuration, false);
}
