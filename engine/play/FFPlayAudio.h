// The audio pipeline of one open file: decoded audio goes through the audio filter graph, then through
// the resampler (normal speed) or the tempo processor (another playback speed), into SDL's audio device,
// whose callback also keeps the audio clock.
//
// The callback runs on SDL's audio thread. It never blocks on a condition: it polls the audio queue
// every millisecond and checks the pause and abort flags on each poll, so a pause or a close is never
// held up by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SDL.h>

#include "engine/load/FFUtils.h"
#include "engine/load/libsdl.h"
#include "engine/play/SoundLatency.h"
#include "engine/play/VideoState.h"

struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;
struct AVPacket;
struct SwrContext;

// Samples the device asks for per callback, and the size of the silence block in bytes. Through
// PulseAudio SDL takes half of what it is asked for as its period and keeps about two periods in the
// server: with 1024 that is some 20 ms, which a busy machine's scheduling overruns again and again (the
// sound then stalls and comes late); 4096 keeps some 85 ms there, as other players do.
inline constexpr int kAudioDeviceSamples = 1024;
inline constexpr int kPulseDeviceSamples = 4096;
inline constexpr int kSilenceBlockBytes = 1024;
// Samples kept for the waves and spectrum view.
inline constexpr int kSampleArraySize = 524288;
// Full volume: samples are copied unchanged.
inline constexpr int kFullAudioVolume = 128;

using TFrameFree = TFrameDeleter;
struct TSwrFree {
    void operator()(SwrContext* swr) const;
};
struct TFilterGraphFree {
    void operator()(AVFilterGraph* graph) const;
};

// The audio device: opening is a seam, so that the channel fallback can be checked against a device
// that refuses some channel counts. Both default to SDL's own calls.
struct TAudioDevice {
    std::function<int(SDL_AudioSpec* wanted, SDL_AudioSpec* obtained)> Open;
    std::function<void()> Close;
};

// The audio data of one open file beyond the record's shared audio fields. Created when the audio
// stream opens and freed when it closes; freeing closes the device first, so that the callback has
// stopped before anything it uses goes.
struct TAudioState {
    TAudioState() = default;
    ~TAudioState();
    TAudioState(const TAudioState&) = delete;
    TAudioState& operator=(const TAudioState&) = delete;

    TSDLEntries sdl;           // the player's SDL entry points
    TAudioDevice device;       // how the device is opened and closed
    bool deviceOpen = false;   // the stream's opener and closer only
    // When the device's sound is heard; made once the device is open (the callback uses it).
    std::unique_ptr<TSoundLatency> latency;

    // Audio thread only from here to the sample ring.
    TPacketPtr audio_pkt;
    bool pktActive = false;  // the packet still has frames to give
    bool pktSent = false;    // the packet went to the decoder
    // The run's sound has all been played: silence goes to the device, and the clock runs on by itself
    // from the last block, as it did while that block was heard.
    bool playedOut = false;
    int audio_pkt_temp_serial = -1;
    std::unique_ptr<AVFrame, TFrameFree> frame;
    uint8_t* audio_buf = nullptr;   // the block being played: audio_buf1, the frame or silence_buf
    uint8_t* audio_buf1 = nullptr;  // grows, never shrinks; av_malloc'ed
    unsigned audio_buf1_size = 0;
    bool audio_buf_frames_pending = false;
    uint8_t silence_buf[kSilenceBlockBytes] = {};
    std::unique_ptr<SwrContext, TSwrFree> swr_ctx;
    std::unique_ptr<AVFilterGraph, TFilterGraphFree> graph;  // published in the record's agraph
    AVFilterContext* in_audio_filter = nullptr;
    AVFilterContext* out_audio_filter = nullptr;
    int64_t audio_frame_next_pts = INT64_MIN;  // in 1 / source rate; INT64_MIN = none
    void* soundtouch = nullptr;
    int st_channels = 0;
    int st_sample_rate = 0;
    double st_tempo = 0.0;
    // A decoded block that begins well after the pictures' time (sound that joins late) waits in audio_buf,
    // silence playing meanwhile, until the pictures reach its start; the audio clock starts with it.
    bool blockWaits = false;
    double blockStart = 0.0;  // stream seconds
    double blockEnd = 0.0;
    int blockSerial = -1;

    // Bytes of the current block not yet handed to the device (read by the waves view).
    std::atomic<int> audio_write_buf_size{0};
    // The waves and spectrum view's ring of the latest samples.
    // Guards sample_array and sample_array_index.
    TOrderedMutex sampleLock{TLockRank::DisplaySamples, "sampleLock"};
    std::vector<int16_t> sample_array = std::vector<int16_t>(kSampleArraySize);
    int sample_array_index = 0;
};

// The next channel count to try after the device refused ACount channels; 0 = give up.
int NextAudioChannelCount(int ACount);

// Rebuilds the audio filter graph from audioOut.filterSrc to 16-bit samples; with forceOutputFormat the
// output also takes audioOut.tgt's layout and rate. 0 or a negative FFmpeg error.
int configure_audio_filters(TVideoState* is, const std::string& afilters, bool forceOutputFormat);
// Bytes ready in the state's audio_buf, or a negative value when nothing can be played now; outTime is
// the stream time at the block's end.
int audio_decode_frame(TVideoState* is, double& outTime);
// The samples a block of ACount samples should have to follow the master clock.
int audio_sync_sample_count(TVideoState* is, int ACount);
// SDL's audio callback; the user data is the record.
void audio_device_callback(void* opaque, Uint8* stream, int len);
void store_display_samples(TVideoState* is, const uint8_t* data, int len);
// For the audio views: the ring's write position, the bytes of the current block not yet handed to the
// device, and in ring (kSampleArraySize samples, each at its place in the ring) a copy of the samples a
// view can read: those of the device's pending block plus extraFrames frames of AChannels samples plus
// extraSamples, counted back from the write position. The rest of ring keeps older samples. Silence
// without an open audio stream.
void AudioSnapshotSamples(TVideoState* is, std::vector<int16_t>& ring, int& index, int& writeBufSize,
                          int AChannels, int extraFrames, int extraSamples);
// Opens the device with a fallback over channel counts; the device buffer size in bytes, or -1.
int audio_open(TVideoState* is, int64_t wanted_channel_layout, int wanted_nb_channels, int wanted_sample_rate,
               TAudioParams& audio_hw_params);

// The audio part of opening the stream: the record's audio state, filter graph and device (the record
// closes them, TVideoState::CloseAudio). The decoder context must already be in the record. withDevice
// replaces SDL's device (tests).
int AudioComponentOpen(TVideoState* is, const TAudioDevice* withDevice = nullptr);
// Lets the device play (after the stream's queue has started).
void AudioComponentStart(TVideoState* is);
