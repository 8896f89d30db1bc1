#include "engine/play/SeekLanding.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/load/FFAPI.h"
#include "engine/load/FFUtils.h"

namespace {

// A key frame this close after the target counts as at it: a target a rounding away from a key frame's
// time is not worth a seek further back.
constexpr int64_t kAtTargetUs = 1000;
// The first step back; each further one is twice as long, and the last goes to the file's start.
constexpr int64_t kFirstStepBackUs = 1000000;
constexpr int kMostSeeksBack = 16;
// Reading on from a landing stops at the first key frame or the first picture past the target; this
// bounds it where neither comes (a sparse stream, a broken file).
constexpr size_t kMostPacketsRead = 4096;
// How far past the target a stream not yet seen to carry key-frame marks is read for its first one.
constexpr int64_t kLongestGroupUs = 10000000;

}  // namespace

int TSeekLanding::SeekEitherWay(AVFormatContext* input, int64_t minTs, int64_t target, int64_t maxTs, int flags,
                                const std::function<void()>& beforeSeek) {
    beforeSeek();
    const int ret = ff::avformat_seek_file(input, -1, minTs, target, maxTs, flags);
    if (ret >= 0) {
        return ret;
    }
    beforeSeek();
    return ff::avformat_seek_file(input, -1, minTs, target, maxTs, flags ^ AVSEEK_FLAG_BACKWARD);
}

TSeekLanding::TSeekLanding(AVFormatContext* input, int videoStream, bool keyMarks, int64_t start, TSeek seek,
                           TBeforeRead beforeRead)
    : input_(input),
      videoStream_(videoStream),
      keyMarks_(keyMarks),
      start_(start == AV_NOPTS_VALUE ? 0 : start),
      seek_(std::move(seek)),
      beforeRead_(std::move(beforeRead)) {}

void TSeekLanding::Mend(int64_t target) {
    if (videoStream_ < 0) {
        return;
    }
    int64_t back = kFirstStepBackUs;
    for (int seeks = 0; ReadOn(target) == TFound::After && seeks < kMostSeeksBack; ++seeks) {
        packets_.clear();
        const bool fromStart = target - back <= start_;
        const int64_t earlier = target - back;
        back *= 2;
        const int sought =
            fromStart ? SeekToStart()
                      : seek_(std::numeric_limits<int64_t>::min(), earlier, earlier, AVSEEK_FLAG_BACKWARD);
        if (sought < 0) {
            // Nothing further back can be reached: the landing of the seek itself is the best there is.
            seek_(std::numeric_limits<int64_t>::min(), target, std::numeric_limits<int64_t>::max(), 0);
            ReadOn(target);
            return;
        }
        if (fromStart) {
            // The file's first key frame may come after the target: there is nothing before it.
            ReadOn(target);
            return;
        }
    }
}

// An input sought by its timestamps alone (a transport or program stream) searches the decoding stamps,
// which in a stream of reordered pictures run before the presentation stamps: a search for the start time
// lands past the first key frame, with nothing before it to decode from. Such an input starts at its
// first byte (but Ogg, whose reader is not sought by bytes).
int TSeekLanding::SeekToStart() {
    const int formatFlags = input_->iformat->flags;
    if ((formatFlags & AVFMT_TS_DISCONT) && !(formatFlags & AVFMT_NO_BYTE_SEEK) &&
        !InputFormatIs(input_, "ogg") &&
        seek_(std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max(),
              AVSEEK_FLAG_BYTE) >= 0) {
        return 0;
    }
    return seek_(std::numeric_limits<int64_t>::min(), start_, start_, AVSEEK_FLAG_BACKWARD);
}

std::deque<TSeekLanding::TPacketPtr> TSeekLanding::TakePackets() {
    return std::exchange(packets_, {});
}

// Reads from the landing to the video stream's first key frame, or to its first picture past the target.
// A read error tells nothing (the read loop meets it again), nor does the input's end before the target;
// the end met past the target without a key frame means that the key frame is further back.
TSeekLanding::TFound TSeekLanding::ReadOn(int64_t target) {
    const AVStream* st = input_->streams[videoStream_];
    bool pastTarget = false;
    while (packets_.size() < kMostPacketsRead) {
        TPacketPtr packet(ff::av_packet_alloc());
        if (!packet || !beforeRead_()) {
            return TFound::Unknown;
        }
        const int err = ff::av_read_frame(input_, packet.get());
        if (err < 0) {
            return err == AVERROR_EOF && pastTarget ? TFound::After : TFound::Unknown;
        }
        const AVPacket* read = packet.get();
        packets_.push_back(std::move(packet));
        if (read->stream_index != st->index) {
            continue;
        }
        const int64_t time = PacketTime(read);
        if (read->flags & AV_PKT_FLAG_KEY) {
            keyMarks_ = true;
            if (time == AV_NOPTS_VALUE) {
                return TFound::Unknown;
            }
            return time <= target + kAtTargetUs ? TFound::AtOrBefore : TFound::After;
        }
        if (time != AV_NOPTS_VALUE && time > target + kAtTargetUs) {
            pastTarget = true;
            if (keyMarks_) {
                return TFound::After;
            }
            // Not known yet whether this stream's packets carry key-frame marks (a landing at the open):
            // the first key frame tells. None within a long group of pictures: the key frame is further
            // back (a stream with a key frame every ten seconds, or one alone at its start), or the
            // stream marks none; the search goes back, at worst to the start, where the first packet
            // tells.
            if (time > target + kLongestGroupUs) {
                return TFound::After;
            }
        }
    }
    return TFound::Unknown;
}

// The packet's time in microseconds, as a seek's target (the input's start included): the time its picture
// is shown at.
int64_t TSeekLanding::PacketTime(const AVPacket* packet) const {
    const AVStream* st = input_->streams[videoStream_];
    int64_t time = packet->pts;
    if (time == AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
        // Without presentation stamps (AVI) a picture takes the decoding stamp of the packet that makes the
        // decoder give it out: as many pictures later as the stream reorders them.
        int64_t duration = packet->duration;
        if (duration <= 0 && st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
            duration = ff::av_rescale_q(1, av_inv_q(st->avg_frame_rate), st->time_base);
        }
        time = packet->dts + std::max<int64_t>(duration, 0) * st->codecpar->video_delay;
    }
    if (time == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return ff::av_rescale_q(time, st->time_base, AV_TIME_BASE_Q);
}
