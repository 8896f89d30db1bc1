// A seek by time lands on the key frame at or before its target, so that the decoders can drop what comes
// before the target and show the target's own picture. Inputs with an index of their key frames (MP4,
// Matroska, AVI) land there by themselves. Inputs sought by their timestamps alone (a transport stream)
// land on whatever picture is there, at or just before the target; their decoder then shows nothing until
// the next key frame, up to a whole group of pictures after the target. Such a landing is found by reading
// on from it to the first key frame, and the seek is made again from further back until it lands at or
// before the target, or at the file's start.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "engine/load/FFUtils.h"

struct AVFormatContext;

class TSeekLanding {
public:
    using TPacketPtr = ::TPacketPtr;
    // Seeks the input as avformat_seek_file does, once more with the backward flag inverted when that
    // fails; FFmpeg's result.
    using TSeek = std::function<int(int64_t minTs, int64_t target, int64_t maxTs, int flags)>;
    // Runs before each read of the input; false stops the landing (the file is closing).
    using TBeforeRead = std::function<bool()>;

    // Seeks the input as avformat_seek_file does, once more with the backward flag inverted when that
    // fails (a reader may seek one way only); beforeSeek runs before each try. FFmpeg's result.
    static int SeekEitherWay(AVFormatContext* input, int64_t minTs, int64_t target, int64_t maxTs, int flags,
                             const std::function<void()>& beforeSeek);

    // videoStream is the stream whose key frames count; keyMarks tells whether its packets were seen to
    // carry key-frame marks (until they are, the landing is read on to the first key frame within a long
    // group of pictures; a file whose packets carry none gives no landing to mend). start is the input's
    // start time (AV_NOPTS_VALUE when it has none).
    TSeekLanding(AVFormatContext* input, int videoStream, bool keyMarks, int64_t start, TSeek seek,
                 TBeforeRead beforeRead);

    // Mends the landing of a seek to target (microseconds, as the seek's) that succeeded.
    void Mend(int64_t target);
    // The packets read from the landing, in order: they belong to the run that the seek starts.
    std::deque<TPacketPtr> TakePackets();
    // Whether a packet of the video stream read here carried a key-frame mark.
    bool KeyMarks() const { return keyMarks_; }

private:
    enum class TFound { AtOrBefore, After, Unknown };
    TFound ReadOn(int64_t target);
    int SeekToStart();
    int64_t PacketTime(const AVPacket* packet) const;

    AVFormatContext* input_;
    int videoStream_;
    bool keyMarks_;
    int64_t start_;
    TSeek seek_;
    TBeforeRead beforeRead_;
    std::deque<TPacketPtr> packets_;
};
