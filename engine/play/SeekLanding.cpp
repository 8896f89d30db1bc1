#include "engine/play/SeekLanding.h"

#include <limits>
#include <utility>

#include "engine/load/FFAPI.h"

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
        const int64_t earlier = fromStart ? start_ : target - back;
        back *= 2;
        if (seek_(std::numeric_limits<int64_t>::min(), earlier, earlier, AVSEEK_FLAG_BACKWARD) < 0) {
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

std::deque<TSeekLanding::TPacketPtr> TSeekLanding::TakePackets() {
    return std::exchange(packets_, {});
}

// Reads from the landing to the video stream's first key frame, or to its first picture past the target.
// The input's end, a read error or a stream without key-frame marks tell nothing: the read loop meets
// the end or the error again.
TSeekLanding::TFound TSeekLanding::ReadOn(int64_t target) {
    const AVStream* st = input_->streams[videoStream_];
    while (packets_.size() < kMostPacketsRead) {
        TPacketPtr packet(ff::av_packet_alloc());
        if (!packet || !beforeRead_() || ff::av_read_frame(input_, packet.get()) < 0) {
            return TFound::Unknown;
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
            if (keyMarks_) {
                return TFound::After;
            }
            // Not known yet whether this stream's packets carry key-frame marks (a landing at the open):
            // the first key frame tells, unless none comes within a long group of pictures.
            if (time > target + kLongestGroupUs) {
                return TFound::Unknown;
            }
        }
    }
    return TFound::Unknown;
}

// The packet's time in microseconds, as a seek's target (the input's start included).
int64_t TSeekLanding::PacketTime(const AVPacket* packet) const {
    const int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (time == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return ff::av_rescale_q(time, input_->streams[videoStream_]->time_base, AV_TIME_BASE_Q);
}
