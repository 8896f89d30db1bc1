/*
 * Decodes the video and audio streams of a file opened through the base decoder, one picture or
 * one audio block per call. ReadingLoop reads packets and hands those of the wanted streams to a
 * step that feeds the decoder and collects its output. At end of input it sends an empty packet so
 * the decoder gives out what it still holds. Decoded pictures are copied into FPicture with stamps
 * in microseconds from the stream's start, and audio frames are converted by audioOut_ into
 * FAudioBuffer, which FWaveInfo describes. Exact seeks land before the target and then drop
 * pictures or trim audio until it is reached, and FFormatConv turns the current picture into a
 * bitmap or DIB.
 */
#include "engine/tools/FrameDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/base/Deinterlace.h"
#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFUtils.h"
#include "engine/tools/PictureOrientation.h"
#include "engine/load/FFAPI.h"

namespace {

const char* const kClassName = "TFFDecoder";

}  // namespace

// Frees the context only when the FFmpeg entry point has been loaded; otherwise the context is
// left as it is.
void TDecoderCodecDeleter::operator()(AVCodecContext* context) const {
    if (ff::avcodec_free_context) {
        ff::avcodec_free_context(&context);
    }
}

void TFFDecoder::TFrameDeleter::operator()(AVFrame* frame) const {
    if (ff::av_frame_free) {
        ff::av_frame_free(&frame);
    }
}

TFFDecoder::TFFDecoder() {
    ResetWaveInfo();
}

TFFDecoder::~TFFDecoder() {
    // The base destructor cannot reach this class's CloseFile any more.
    TFFDecoder::CloseFile();
}

// Returns every per-file field to its unopened value and drops both codec contexts before the base
// class closes the file. A reopened file therefore starts with no chosen stream, no stamp history,
// and nothing to drop or trim. ResetPicture would carry the old stamp into FLastPTS, so FLastPTS
// is cleared right after it.
void TFFDecoder::CloseFile() {
    FSeekIndex = -1;
    FDesireVideoIndex = -1;
    FFrameRate = AVRational{0, 0};
    FEOF = FEOFpkt = false;
    ResetPicture();
    FLastPTS = AV_NOPTS_VALUE;
    FDesireAudioIndex = -1;
    ResetWaveInfo();
    FRemainsAudioSize = 0;
    FAudioParam.Clear();
    FVideoCodec.reset();
    videoCodecIndex_ = -1;
    FAudioCodec.reset();
    audioCodecIndex_ = -1;
    dropPictures_ = 0;
    dropAudioBefore_ = AV_NOPTS_VALUE;
    TCustomDecoder::CloseFile();
}

void TFFDecoder::FileLoaded() {
    // An sws_flags value among the options sets the converter's scale flags; -1 remains when the
    // value is absent, unreadable or negative, and the converter keeps its own flags.
    int64_t scalerFlags = -1;
    if (FOptions->sws_opts() && ff::av_opt_get_int(FOptions->sws_opts(), "sws_flags", 0, &scalerFlags) >= 0 &&
        scalerFlags >= 0) {
        FFormatConv.SetSwsFlags(static_cast<int>(scalerFlags));
    }
    // Presentation stamps that FFmpeg makes up for a container without them (AVI) run out of order after
    // a seek; pictures are then stamped by their decoding stamps, before a seek as after, as ffmpeg does.
    FFileHandle->flags &= ~AVFMT_FLAG_GENPTS;
}

void TFFDecoder::RefreshStreamsInfo() {
    TCustomDecoder::RefreshStreamsInfo();
}

void TFFDecoder::LogFor(int ALevel, const char* AName, const char* text) {
    // Messages read "TFFDecoder.<AName>: <text>".
    DoErrLog(ALevel, Format("%s.%s: %s", kClassName, AName, text));
}

void TFFDecoder::ResetPicture() {
    // The last stamped PTS moves into FLastPTS before clearing, which gives DuplicatePicture the
    // two stamps it extrapolates from while draining. Buffer is not cleared, so its storage is
    // reused.
    if (FPicture.PTS != AV_NOPTS_VALUE) {
        FLastPTS = FPicture.PTS;
    }
    FPicture.PixFmt = FPicture.Width = FPicture.Height = FPicture.StreamIndex = -1;
    FPicture.Position = -1;
    FPicture.IsKeyFrame = FPicture.IsInterlaced = FPicture.IsTopFieldFirst = false;
    FPicture.PictureType = 0;
    FPicture.PTS = FPicture.OriginalDTS = FPicture.OriginalPTS = AV_NOPTS_VALUE;
    FPicture.Ready = false;
}

void TFFDecoder::ResetWaveInfo() {
    const TAudioFormat& output = audioOut_.Output();
    FWaveInfo.Channels = output.channels;
    FWaveInfo.SampleRate = output.sampleRate;
    FWaveInfo.SampleFormat = output.sampleFormat;
    FWaveInfo.BytesPerSample = output.BytesPerSample();
    // Describes an empty block in the current output format. With 2 bytes per sample, 44100 Hz and
    // 2 channels, bytes per second is 176400.
    FWaveInfo.BytesPerSecond = FWaveInfo.BytesPerSample * output.sampleRate * output.channels;
    FWaveInfo.PTS = FWaveInfo.OriginalDTS = FWaveInfo.OriginalPTS = AV_NOPTS_VALUE;
    FWaveInfo.Duration = AV_NOPTS_VALUE;
    FWaveInfo.StreamIndex = -1;
    FWaveInfo.Ready = false;
    FWaveInfo.Buffer = nullptr;
    FWaveInfo.Size = 0;
}

void TFFDecoder::CloseAudioResampler(TResamplerPtr& context) {
    context.reset();
}

void TFFDecoder::CloseAudioResampler() {
    CloseAudioResampler(FAudioParam.swr_ctx);
}

// Changes one field of the output format through a member pointer. Only when SetOutput returns
// true are the block description reset and the resampler closed, since the resampler's output no
// longer matches.
void TFFDecoder::SetDesiredAudio(int32_t TAudioFormat::*field, int AValue) {
    TAudioFormat format = audioOut_.Output();
    format.*field = AValue;
    if (audioOut_.SetOutput(format)) {
        ResetWaveInfo();
        CloseAudioResampler();
    }
}

bool TFFDecoder::CanSeek() {
    if (!CheckHandle()) {
        return false;
    }
    // FFmpeg's image-file reader (image2) is refused here, and the refusal is logged at info
    // level.
    if (ff::av_strcasecmp(GetFormatName().c_str(), "image2") == 0) {
        DoErrLog(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
        return false;
    }
    return true;
}

// Without an asked index the stream chosen before stays; an asked one must be valid and of that type.
int TFFDecoder::ResolveStreamIndex(int givenIndex, int desired, AVMediaType AType) {
    if (!CheckHandle()) {
        return -1;
    }
    // A negative givenIndex with an earlier choice returns that choice without checking it again.
    // Every other case goes to CheckStreamIndex for AType.
    if (givenIndex < 0 && desired >= 0) {
        return desired;
    }
    return CheckStreamIndex(givenIndex, AType);
}

int TFFDecoder::SelectVideoStreamIndex(int givenIndex) {
    const int index = ResolveStreamIndex(givenIndex, FDesireVideoIndex, AVMEDIA_TYPE_VIDEO);
    if (index < 0) {
        return -1;
    }
    // Only a newly chosen stream resets the picture and takes a frame rate: the average rate when
    // both of its parts are non-zero, else CodecFrameRate.
    if (index != FDesireVideoIndex) {
        ResetPicture();
        const AVStream* st = FFileHandle->streams[index];
        if (st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0) {
            FFrameRate = st->avg_frame_rate;
        } else {
            FFrameRate = CodecFrameRate(index);
        }
        FDesireVideoIndex = index;
    }
    // Every successful selection also makes this the stream that Seek works on.
    FSeekIndex = index;
    return index;
}

namespace {

// The ticks a frame of the stream's codec counts in its time base (2 for codecs that count fields).
int CodecTicksPerFrame(const AVStream* st) {
    // A throwaway context is opened only to read ticks_per_frame. Any failure leaves 1, and the
    // max keeps a reported 0 from becoming a divisor in CodecFrameRate.
    const AVCodec* codec = ff::avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* context = codec ? ff::avcodec_alloc_context3(codec) : nullptr;
    int ticks = 1;
    if (context && ff::avcodec_parameters_to_context(context, st->codecpar) >= 0 &&
        ff::avcodec_open2(context, codec, nullptr) >= 0) {
        ticks = std::max(context->ticks_per_frame, 1);
    }
    ff::avcodec_free_context(&context);
    return ticks;
}

}  // namespace

// The codec's own rate when it agrees with the container's real base rate, else the container's. The
// codec time base counts ticks, so its frame rate is its inverse divided by the ticks per frame.
AVRational TFFDecoder::CodecFrameRate(int givenIndex) {
    const AVStream* st = FFileHandle->streams[givenIndex];
    const AVRational codecBase = ff::av_stream_get_codec_timebase(st);
    const AVRational real = st->r_frame_rate;
    const int ticks = CodecTicksPerFrame(st);
    // Worked example: r_frame_rate 25/1, 2 ticks and codec base 1/50 give num 1 == den 1 and den
    // 50 == 2 × 25. The result is then 50 / 2 over 1, that is 25/1. When the two disagree, the
    // difference is logged and the container's rate is returned.
    if (codecBase.num == real.den && codecBase.den == static_cast<int64_t>(ticks) * real.num &&
        codecBase.num != 0) {
        return AVRational{codecBase.den / ticks, codecBase.num};
    }
    DoErrLog(AV_LOG_INFO,
             Format("Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> "
                    "%2.2f (%d/%d)",
                    givenIndex, codecBase.num != 0 ? static_cast<double>(codecBase.den) / codecBase.num : 0.0,
                    codecBase.den, codecBase.num, real.den != 0 ? av_q2d(real) : 0.0, real.num, real.den));
    return real;
}

int TFFDecoder::SelectAudioStreamIndex(int givenIndex) {
    const int index = ResolveStreamIndex(givenIndex, FDesireAudioIndex, AVMEDIA_TYPE_AUDIO);
    if (index < 0) {
        return -1;
    }
    // A new audio stream drops the current block, what ReadAudio had left of it, and the resampler
    // built for the old stream's format.
    if (index != FDesireAudioIndex) {
        ResetWaveInfo();
        FRemainsAudioSize = 0;
        CloseAudioResampler(FAudioParam.swr_ctx);
        FDesireAudioIndex = index;
    }
    FSeekIndex = index;
    return index;
}

TDecoderCodecPtr TFFDecoder::OpenStreamDecoder(int givenIndex) {
    AVStream* st = FFileHandle->streams[givenIndex];
    const AVCodec* codec = ff::avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        DoErrLog(AV_LOG_ERROR, Format("Unsupported codec (id=%d) for input file stream #%d",
                                      st->codecpar->codec_id, givenIndex));
        return nullptr;
    }
    // The stream's parameters are copied into a fresh context. A failed allocation or copy gives
    // the same error as a failed open.
    TDecoderCodecPtr context(ff::avcodec_alloc_context3(codec));
    if (!context || ff::avcodec_parameters_to_context(context.get(), st->codecpar) < 0) {
        DoErrLog(AV_LOG_ERROR, Format("Error while opening codec for input file stream #%d", givenIndex));
        return nullptr;
    }
    // pkt_timebase tells the decoder the units of the packet stamps it receives.
    context->pkt_timebase = st->time_base;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        context->thread_count = 1;
    }
    // Codec options are filtered for this stream and codec. avcodec_open2 takes the entries it
    // uses, and the remaining dictionary is freed whether or not the open succeeds.
    AVDictionary* opts = filter_codec_opts(FOptions->codec_opts(), codec->id, FFileHandle, st, codec);
    const int err = ff::avcodec_open2(context.get(), codec, &opts);
    ff::av_dict_free(&opts);
    if (err < 0) {
        DoErrLog(AV_LOG_ERROR, Format("Error while opening codec for input file stream #%d", givenIndex));
        return nullptr;
    }
    return context;
}

AVCodecContext* TFFDecoder::OpenVideoDecoder(int givenIndex) {
    const AVCodecParameters* par = FFileHandle->streams[givenIndex]->codecpar;
    // A zero frame size is refused before the cache check, even when a context for this stream is
    // already open.
    if (par->width == 0 || par->height == 0) {
        DoErrLog(AV_LOG_ERROR, "frame size of codec is invalid.");
        return nullptr;
    }
    // The open context is reused for the same stream. Another stream closes it first, so at most
    // one video context exists at a time.
    if (FVideoCodec && videoCodecIndex_ == givenIndex) {
        return FVideoCodec.get();
    }
    FVideoCodec.reset();
    videoCodecIndex_ = -1;
    FVideoCodec = OpenStreamDecoder(givenIndex);
    if (FVideoCodec) {
        videoCodecIndex_ = givenIndex;
    }
    return FVideoCodec.get();
}

AVCodecContext* TFFDecoder::OpenAudioDecoder(int givenIndex) {
    if (FAudioCodec && audioCodecIndex_ == givenIndex) {
        return FAudioCodec.get();
    }
    FAudioCodec.reset();
    audioCodecIndex_ = -1;
    FAudioCodec = OpenStreamDecoder(givenIndex);
    if (FAudioCodec) {
        audioCodecIndex_ = givenIndex;
    }
    return FAudioCodec.get();
}

bool TFFDecoder::ReadingLoop(const char* AName, const std::function<bool(int)>& accept,
                             const TDecodeStep& step, int drainStream) {
    // The packet is allocated once and reused for every read.
    if (!packet_) {
        packet_.reset(ff::av_packet_alloc());
        if (!packet_) {
            DoErrLog(AV_LOG_ERROR, "av_packet_alloc() failed");
            return false;
        }
    }
    AVPacket* pkt = packet_.get();
    for (;;) {
        // With both end flags set, every call returns false at once until a seek or close clears
        // them.
        if (FEOF && FEOFpkt) {
            LogFor(AV_LOG_INFO, AName, "stream eof reached.");
            return false;
        }
        // Pictures that the last packet gave beyond the first, and what a drain gives out.
        int result = step(nullptr);
        // Each turn first calls step with no packet to collect output the decoder already holds. A
        // packet is read only when that gives nothing. A step result above 0 ends the loop with
        // true, below 0 with false, and 0 keeps it reading.
        if (result != 0) {
            return result > 0;
        }
        FLastRead = ff::av_gettime_relative();
        const int err = ff::av_read_frame(FFileHandle, pkt);
        if (err < 0) {
            // EAGAIN leaves the end-of-input state untouched, so the caller can simply call again.
            if (err == AVERROR(EAGAIN)) {
                LogFor(AV_LOG_INFO, AName, "no data, please try again.");
                return false;
            }
            // The first read failure only starts draining. A failure after that ends input for
            // good on EOF-like errors and is logged as unknown otherwise; both return false.
            if (FEOFpkt) {
                if (err == AVERROR(EPIPE) || err == AVERROR_EOF ||
                    (FFileHandle->pb && ff::avio_feof(FFileHandle->pb))) {
                    LogFor(AV_LOG_INFO, AName, "stream eof reached.");
                    FEOF = true;
                } else {
                    DoErrLog(AV_LOG_INFO, Format("%s.%s: unknown error #%d.", kClassName, AName, err));
                }
                return false;
            }
            // An empty packet makes the decoder give out what it still holds.
            FEOFpkt = true;
            ff::av_packet_unref(pkt);
            pkt->data = nullptr;
            pkt->size = 0;
            pkt->stream_index = drainStream;
        }
        // Packets of other streams are released and skipped. The drain packet carries drainStream,
        // which accept always passes because drainStream is one of the wanted streams.
        if (!accept(pkt->stream_index)) {
            ff::av_packet_unref(pkt);
            continue;
        }
        result = step(pkt);
        ff::av_packet_unref(pkt);
        if (result != 0) {
            return result > 0;
        }
    }
}

const AVFrame* TFFDecoder::DeinterlacedFrame(const AVFrame* frame) {
    // A size of 0 or below, any format other than planar 8-bit 4:2:0, or a failed deinterlace
    // turns Deinterlace off for later pictures and returns this picture unchanged.
    const int size = ff::av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width,
                                                  frame->height, 1);
    if (size <= 0) {
        DoErrLog(AV_LOG_ERROR, "deinterlacing failed.");
        Deinterlace = false;
        return frame;
    }
    // FDeintBuf only grows, so one allocation serves every later picture of the same or a smaller
    // size.
    if (static_cast<int>(FDeintBuf.size()) < size) {
        FDeintBuf.resize(static_cast<size_t>(size));
    }
    uint8_t* data[4] = {};
    int linesize[4] = {};
    ff::av_image_fill_arrays(data, linesize, FDeintBuf.data(), static_cast<AVPixelFormat>(frame->format),
                             frame->width, frame->height, 1);
    const bool supported = frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
    if (!supported ||
        !DeinterlaceYuv420p(data, linesize, frame->data, frame->linesize, frame->width, frame->height)) {
        DoErrLog(AV_LOG_ERROR, "deinterlacing failed.");
        Deinterlace = false;
        return frame;
    }
    // Only the planes change; the frame's other facts stay those of the decoded picture.
    AVFrame* target = videoFrame_.get();
    // videoFrame_ already carries the decoded frame's properties, format and size, set by
    // DoDecodeVideo. Putting the deinterlaced planes in gives a complete frame that points into
    // FDeintBuf.
    for (int i = 0; i < 4; ++i) {
        target->data[i] = data[i];
        target->linesize[i] = linesize[i];
    }
    return target;
}

int TFFDecoder::DoDecodeVideo(AVCodecContext* codec, AVPacket* packet) {
    if (packet) {
        // Sends the packet if there is one, then takes at most one frame. The result is 1 when a
        // picture was copied into FPicture, 0 when the decoder needs input or is drained, and
        // negative on failure. AVERROR_EOF on send means the decoder was already drained, so the
        // receive below still runs.
        const int err = ff::avcodec_send_packet(codec, packet);
        if (err < 0 && err != AVERROR_EOF) {
            return err;
        }
    }
    if (!videoDecodedFrame_) {
        videoDecodedFrame_.reset(ff::av_frame_alloc());
    }
    if (!videoFrame_) {
        videoFrame_.reset(ff::av_frame_alloc());
    }
    AVFrame* frame = videoDecodedFrame_.get();
    if (!frame || !videoFrame_) {
        return AVERROR(ENOMEM);
    }
    // The frame object is reused: unref drops the previous picture before the decoder fills it
    // again.
    ff::av_frame_unref(frame);
    const int err = ff::avcodec_receive_frame(codec, frame);
    if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
        return 0;
    }
    if (err < 0) {
        return err;
    }
    FFLogger().Log(this, llDebug, "pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, pict_type=%d(%s)",
                   videoCodecIndex_, static_cast<long long>(frame->pkt_dts),
                   static_cast<long long>(frame->pts), frame->key_frame, frame->pict_type,
                   AVPictureTypeCaption(frame->pict_type).c_str());
    const AVFrame* shown = frame;
    if (Deinterlace) {
        // videoFrame_ is rebuilt from the decoded frame's properties before DeinterlacedFrame
        // swaps its planes in.
        ff::av_frame_unref(videoFrame_.get());
        ff::av_frame_copy_props(videoFrame_.get(), frame);
        videoFrame_->format = frame->format;
        videoFrame_->width = frame->width;
        videoFrame_->height = frame->height;
        shown = DeinterlacedFrame(frame);
    }
    DuplicatePicture(shown);
    // The frame's references are dropped after the copy, because FPicture holds its own pixels.
    ff::av_frame_unref(frame);
    return 1;
}

void TFFDecoder::DuplicatePicture(const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const int size = ff::av_image_get_buffer_size(format, frame->width, frame->height, 1);
    // The buffer only grows; assign zero-fills it whenever it does.
    if (static_cast<int>(FPicture.Buffer.size()) < size) {
        FPicture.Buffer.assign(static_cast<size_t>(size), 0);
    }
    FPicture.PixFmt = format;
    FPicture.Width = frame->width;
    FPicture.Height = frame->height;
    FPicture.IsKeyFrame = frame->key_frame != 0;
    FPicture.IsInterlaced = frame->interlaced_frame != 0;
    FPicture.IsTopFieldFirst = frame->top_field_first != 0;
    FPicture.PictureType = frame->pict_type;
    // The picture converts to RGB by the colour its frame names.
    FFormatConv.SetColour({frame->colorspace, frame->color_range});
    // The packet's presentation stamp travels with the picture through the decoder's reordering; FFmpeg's
    // best effort takes the decoding stamps instead where those it made up for a container without
    // presentation stamps (AVI) run out of order after a seek.
    int64_t source = frame->best_effort_timestamp;
    // Stamps are tried in this order: best effort, then the frame's pts, then the packet's
    // decoding stamp.
    if (source == AV_NOPTS_VALUE) {
        source = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
    }
    int64_t guess = AV_NOPTS_VALUE;
    // A picture with no stamp at all while draining gets a linear guess from the two previous
    // stamps. With previous stamps 40000 and 80000 µs, the guess is 2 × 80000 − 40000 = 120000.
    if (source == AV_NOPTS_VALUE && FEOFpkt && FLastPTS != AV_NOPTS_VALUE && FPicture.PTS != AV_NOPTS_VALUE) {
        guess = 2 * FPicture.PTS - FLastPTS;
    }
    // The stamp history shifts before FPicture.PTS is overwritten, so FLastPTS always holds the
    // picture before the current one.
    if (FPicture.PTS != AV_NOPTS_VALUE) {
        FLastPTS = FPicture.PTS;
    }
    if (source == AV_NOPTS_VALUE) {
        FPicture.PTS = guess;
    } else {
        // Stamps are measured from the stream's start_time and rescaled to microseconds. With time
        // base 1/90000, start 3600 and source 93600, the result is 90000 ticks, which is 1000000
        // µs.
        const AVStream* st = FFileHandle->streams[videoCodecIndex_];
        if (st->start_time != AV_NOPTS_VALUE) {
            source -= st->start_time;
        }
        FPicture.PTS = ff::av_rescale_q(source, st->time_base, AV_TIME_BASE_Q);
        FFLogger().Log(this, llDebug, "decode PTS: %0.3f", static_cast<double>(FPicture.PTS) / AV_TIME_BASE);
    }
    FPicture.OriginalDTS = frame->pkt_dts;
    FPicture.OriginalPTS = frame->pts;
    FPicture.StreamIndex = videoCodecIndex_;
    FPicture.Position = frame->pkt_pos;
    TAVPicture& picture = FPicture.Picture;
    picture = TAVPicture{};
    // Planes are laid out packed over Buffer with alignment 1 and then copied from the frame's
    // possibly padded strides.
    ff::av_image_fill_arrays(picture.data, picture.linesize, FPicture.Buffer.data(), format, frame->width,
                             frame->height, 1);
    ff::av_image_copy(picture.data, picture.linesize, const_cast<const uint8_t**>(frame->data),
                      frame->linesize, format, frame->width, frame->height);
    FPicture.Ready = true;
}

bool TFFDecoder::DecodeVideoCall(int AStreamIndex, const char* AName) {
    const int index = SelectVideoStreamIndex(AStreamIndex);
    if (index < 0) {
        return false;
    }
    if (FPicture.Ready && ff::av_strcasecmp(GetFormatName().c_str(), "image2") == 0) {
        return true;  // a still image keeps its one picture
    }
    AVCodecContext* codec = OpenVideoDecoder(index);
    if (!codec) {
        return false;
    }
    // Only packets of this stream are read. The step reports 1 only for a picture that survives
    // the drop count, so dropped pictures keep the loop reading.
    return ReadingLoop(
        AName, [index](int stream) { return stream == index; },
        [this, codec](AVPacket* packet) { return DecodeVideoStep(codec, packet) == 1 ? 1 : 0; }, index);
}

int TFFDecoder::DecodeVideoStep(AVCodecContext* codec, AVPacket* packet) {
    const int result = DoDecodeVideo(codec, packet);
    // After an exact seek, the pictures before the key frame are counted down here and reported as
    // if nothing had been decoded.
    if (result == 1 && dropPictures_ > 0) {
        --dropPictures_;
        return 0;
    }
    return result;
}

bool TFFDecoder::Decode(int AStreamIndex) {
    return DecodeVideoCall(AStreamIndex, "Decode() for video");
}

TDecodeResult TFFDecoder::Decode(TDecodeType AType) {
    const int video = AType != dtAudio ? SelectVideoStreamIndex(-1) : -1;
    const int audio = AType != dtVideo ? SelectAudioStreamIndex(-1) : -1;
    // Either type may be absent, but a chosen stream whose decoder fails to open makes the whole
    // call fail.
    if (video < 0 && audio < 0) {
        return drError;
    }
    AVCodecContext* videoCodec = video >= 0 ? OpenVideoDecoder(video) : nullptr;
    AVCodecContext* audioCodec = audio >= 0 ? OpenAudioDecoder(audio) : nullptr;
    if ((video >= 0 && !videoCodec) || (audio >= 0 && !audioCodec)) {
        return drError;
    }
    TDecodeResult result = drError;
    const auto step = [&](AVPacket* packet) {
        // Without a packet, video output is collected first, and audio gets its turn only when
        // video has nothing. A packet goes to the decoder of its own stream, and a video packet
        // that yields no picture keeps the loop reading.
        if (videoCodec && (!packet || packet->stream_index == video)) {
            if (DecodeVideoStep(videoCodec, packet) == 1) {
                result = drVideo;
                return 1;
            }
            if (packet) {
                return 0;
            }
        }
        if (audioCodec && (!packet || packet->stream_index == audio)) {
            const int r = DoDecodeAudio(&FAudioParam, audioCodec, packet);
            if (r > 0) {
                result = drAudio;
            }
            return r;
        }
        return 0;
    };
    const bool ok = ReadingLoop(
        "Decode() for video and/or audio", [&](int stream) { return stream == video || stream == audio; },
        step, video >= 0 ? video : audio);
    return ok ? result : drError;
}

bool TFFDecoder::DecodeAudio(int AStreamIndex) {
    const int index = SelectAudioStreamIndex(AStreamIndex);
    if (index < 0) {
        return false;
    }
    AVCodecContext* codec = OpenAudioDecoder(index);
    if (!codec) {
        return false;
    }
    FLastPTS = AV_NOPTS_VALUE;
    return ReadingLoop(
        "DecodeAudio()", [index](int stream) { return stream == index; },
        [this, codec](AVPacket* packet) { return DoDecodeAudio(&FAudioParam, codec, packet); }, index);
}

int TFFDecoder::DoDecodeAudio(PAudioParam param, AVCodecContext* codec, AVPacket* packet) {
    // Each call starts from an empty block and gathers every frame the decoder gives for this
    // packet into one block. Each frame is appended at offset total.
    ResetWaveInfo();
    if (!FAudioDecodedFrame) {
        FAudioDecodedFrame.reset(ff::av_frame_alloc());
        if (!FAudioDecodedFrame) {
            return AVERROR(ENOMEM);
        }
    }
    // Without a packet (the loop's collect call), the stream of the last block stands in.
    const int streamIndex = packet ? packet->stream_index : param->st_idx;
    if (packet) {
        const int err = ff::avcodec_send_packet(codec, packet);
        if (err < 0 && err != AVERROR_EOF) {
            // A send failure is logged and counts as no output, so the loop goes on reading.
            DoErrLog(AV_LOG_ERROR,
                     print_error(Format("Error while decoding audio stream #%d", streamIndex), err));
            return 0;
        }
    }
    AVFrame* frame = FAudioDecodedFrame.get();
    int total = 0;
    int64_t stamp = AV_NOPTS_VALUE;
    int64_t originalDTS = AV_NOPTS_VALUE;
    for (;;) {
        ff::av_frame_unref(frame);
        const int err = ff::avcodec_receive_frame(codec, frame);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) {
            break;
        }
        if (err < 0) {
            DoErrLog(AV_LOG_ERROR,
                     print_error(Format("Error while decoding audio stream #%d", streamIndex), err));
            break;
        }
        if (total == 0) {
            // The block's stamp is taken from its first frame: that frame's pts, or else its
            // packet's decoding stamp.
            stamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->pkt_dts;
            originalDTS = frame->pkt_dts;
        }
        param->st_idx = streamIndex;
        const int size = AppendAudio(total, frame, param);
        // A conversion error is returned as it is, which ends the reading loop with false.
        if (size < 0) {
            ff::av_frame_unref(frame);
            return size;
        }
        total += size;
    }
    ff::av_frame_unref(frame);
    if (total == 0) {
        return 0;
    }
    const AVStream* st = FFileHandle->streams[streamIndex];
    if (stamp == AV_NOPTS_VALUE) {
        FWaveInfo.PTS = AV_NOPTS_VALUE;
    } else {
        FWaveInfo.PTS = ff::av_rescale_q(st->start_time != AV_NOPTS_VALUE ? stamp - st->start_time : stamp,
                                         st->time_base, AV_TIME_BASE_Q);
    }
    FWaveInfo.OriginalDTS = originalDTS;
    FWaveInfo.OriginalPTS = stamp;
    FWaveInfo.StreamIndex = streamIndex;
    FWaveInfo.Ready = true;
    // The duration follows from the converted byte count in the output format.
    FWaveInfo.Duration = audioOut_.Output().DurationOf(FWaveInfo.Size);
    // The block's start on the file's clock; a block without a stamp follows the one before.
    const int64_t startUs =
        stamp != AV_NOPTS_VALUE ? ff::av_rescale_q(stamp, st->time_base, AV_TIME_BASE_Q) : param->next_pts;
    // next_pts chains blocks. A block starting at 2000000 µs and lasting 23220 µs makes the next
    // unstamped block start at 2023220.
    if (startUs != AV_NOPTS_VALUE) {
        param->next_pts = startUs + FWaveInfo.Duration;
    }
    // A block that lies wholly before a seek target is discarded and reported as no output, so the
    // loop reads on.
    if (!TrimAudioBlock(startUs, param)) {
        ResetWaveInfo();
        return 0;
    }
    return 1;
}

bool TFFDecoder::TrimAudioBlock(int64_t startUs, PAudioParam param) {
    // Trimming applies only to the first block that reaches the target after a seek. Once it does,
    // param->seekSerial catches up with seekSerial_, and later blocks pass untouched.
    if (dropAudioBefore_ == AV_NOPTS_VALUE || startUs == AV_NOPTS_VALUE ||
        param->seekSerial == seekSerial_) {
        return true;
    }
    const TAudioFormat& output = audioOut_.Output();
    const int frameBytes = output.FrameBytes();
    const int64_t blockFrames = FWaveInfo.Size / frameBytes;
    // Frames to cut: with the target at 1000000 µs, the block at 990000 µs and 48000 Hz, this is
    // 10000 × 48000 / 1000000 = 480 frames. With 4-byte frames, that is 1920 bytes.
    const int64_t cutFrames =
        std::llround(static_cast<double>(dropAudioBefore_ - startUs) * output.sampleRate / 1000000.0);
    if (cutFrames >= blockFrames) {
        return false;  // the whole block lies before the place sought
    }
    // Marks the seek as done; from here on, blocks are no longer trimmed.
    param->seekSerial = seekSerial_;
    if (cutFrames <= 0) {
        return true;
    }
    const int cutBytes = static_cast<int>(cutFrames) * frameBytes;
    FWaveInfo.Buffer += cutBytes;
    FWaveInfo.Size -= cutBytes;
    const AVStream* st = FFileHandle->streams[param->st_idx];
    const int64_t streamStart = st->start_time != AV_NOPTS_VALUE
                                    ? ff::av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q)
                                    : 0;
    // The new stamp is the block's start relative to the stream's start plus the duration of the
    // cut. This matches the stream-relative stamps set in DoDecodeAudio.
    FWaveInfo.PTS = startUs - streamStart +
                    std::llround(static_cast<double>(cutFrames) * 1000000.0 / output.sampleRate);
    FWaveInfo.Duration = audioOut_.Output().DurationOf(FWaveInfo.Size);
    return true;
}

int TFFDecoder::AppendAudio(int offset, const AVFrame* frame, PAudioParam param) {
    // Converted bytes land at offset in FAudioBuffer, which only grows. Buffer is set again after
    // every append because a resize may move the storage.
    const TConvertedAudio converted = audioOut_.Convert(frame, *param);
    if (converted.size < 0) {
        return converted.size;
    }
    if (static_cast<int>(FAudioBuffer.size()) < offset + converted.size) {
        FAudioBuffer.resize(static_cast<size_t>(offset + converted.size));
    }
    if (converted.size > 0) {
        std::memcpy(FAudioBuffer.data() + offset, converted.data, static_cast<size_t>(converted.size));
    }
    FWaveInfo.Buffer = FAudioBuffer.data();
    FWaveInfo.Size = offset + converted.size;
    return converted.size;
}

int TFFDecoder::ReadAudio(void* ABuffer, int ACount, int AStreamIndex) {
    // A block is served across calls: FRemainsAudioSize bytes of the current block are still
    // unread, and reading resumes at Size minus that. A 4096-byte block read 1000 at a time gives
    // 1000, 1000, 1000, 1000, 96, and then the next block is decoded.
    if (FRemainsAudioSize <= 0) {
        if (!DecodeAudio(AStreamIndex)) {
            return -1;
        }
        FRemainsAudioSize = FWaveInfo.Size;
    }
    const int count = std::min(ACount, FRemainsAudioSize);
    // A null ABuffer returns the count without consuming anything.
    if (ABuffer && count > 0) {
        std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize),
                    static_cast<size_t>(count));
        FRemainsAudioSize -= count;
    }
    return count;
}

int64_t TFFDecoder::FrameInterval() const {
    return GetFrameInterval(FFrameRate);
}

int64_t TFFDecoder::IOPosition() const {
    // avio_seek with offset 0 from SEEK_CUR reports the current byte position without moving it.
    return FFileHandle && FFileHandle->pb ? ff::avio_seek(FFileHandle->pb, 0, SEEK_CUR) : -1;
}

int64_t TFFDecoder::GetPosition() {
    if (!FFileHandle) {
        DoErrLog(AV_LOG_WARNING, "file not loaded.");
        return -1;
    }
    if (!FFileHandle->pb) {
        DoErrLog(AV_LOG_WARNING, "cannot get position");
        return -1;
    }
    return IOPosition();
}

void TFFDecoder::FlushDecoders() {
    if (FVideoCodec) {
        ff::avcodec_flush_buffers(FVideoCodec.get());
    }
    if (FAudioCodec) {
        ff::avcodec_flush_buffers(FAudioCodec.get());
    }
}

int TFFDecoder::SeekCall(int64_t target, int AFlags) {
    FLastRead = ff::av_gettime_relative();
    // Formats with the newer seek entry get a range seek that may land anywhere around the target;
    // other formats use the frame seek.
    if (FFileHandle->iformat && FFileHandle->iformat->read_seek2) {
        return ff::avformat_seek_file(FFileHandle, FSeekIndex, INT64_MIN, target, INT64_MAX, AFlags);
    }
    return ff::av_seek_frame(FFileHandle, FSeekIndex, target, AFlags);
}

bool TFFDecoder::IsSeekStreamOfType(AVMediaType AType) const {
    return FSeekIndex >= 0 && FSeekIndex < FStreamCount &&
           FFileHandle->streams[FSeekIndex]->codecpar->codec_type == AType;
}

void TFFDecoder::ResetSeekState() {
    // Shared by every seek path: the decoders are flushed, the end flags cleared, and the current
    // picture and block dropped. ResetPicture also moves the last stamp into FLastPTS.
    FlushDecoders();
    FEOF = FEOFpkt = false;
    ResetPicture();
    ResetWaveInfo();
    // What was left of the previous audio block is gone with it.
    FRemainsAudioSize = 0;
}

bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
    if (!CanSeek()) {
        return false;
    }
    if (FFileHandle->pb) {
        FFLogger().Log(this, llDebug, "%s.%s: current position %lld bytes", kClassName, "Seek()",
                       static_cast<long long>(IOPosition()));
    }
    int64_t target = APTS;
    const bool video = IsSeekStreamOfType(AVMEDIA_TYPE_VIDEO);
    if (APTS == 0 && FFrameRate.num != 0 && FFrameRate.den != 0 && video) {
        target = -(FrameInterval() / 2);
    }
    const bool byBytes = ASeekFlags.Contains(sfByte);
    // Time targets arrive in microseconds from the start. For a stream they are rescaled to its
    // time base and its start_time is added; with no seek stream, the file's start_time is added
    // in microseconds.
    if (!byBytes) {
        int64_t base = AV_NOPTS_VALUE;
        if (FSeekIndex < 0) {
            base = FFileHandle->start_time;
        } else {
            const AVStream* st = FFileHandle->streams[FSeekIndex];
            target = ff::av_rescale_q(target, AV_TIME_BASE_Q, st->time_base);
            base = st->start_time;
        }
        if (base != AV_NOPTS_VALUE) {
            target += base;
        }
    }
    ResetSeekState();
    // The drop and trim state is cleared here; the exact seeks below set it again when they
    // succeed.
    dropPictures_ = 0;
    dropAudioBefore_ = AV_NOPTS_VALUE;
    // Audio is decoded again from the new place: the resamplers must not hold samples from the old one.
    CloseAudioResampler();
    FAudioParam.next_pts = AV_NOPTS_VALUE;
    // Audio also counts as the seek stream when no stream is chosen at all and the file has audio.
    const bool audio = IsSeekStreamOfType(AVMEDIA_TYPE_AUDIO) ||
                       (FSeekIndex < 0 && FDesireVideoIndex < 0 && FAudioStreamCount > 0);
    int err;
    // Video seeks without sfAny search for the key frame exactly. Byte seeks, sfAny and other
    // streams go straight to FFmpeg, retried once with the backward flag flipped.
    if (!byBytes && video && !ASeekFlags.Contains(sfAny)) {
        err = SeekVideoExact(target, ASeekFlags.Contains(sfBackward));
    } else if (!byBytes && audio) {
        err = SeekAudioExact(target);
    } else {
        const int flags = MakeSeekFlags(ASeekFlags);
        err = SeekCall(target, flags);
        if (err < 0) {
            err = SeekCall(target, flags ^ AVSEEK_FLAG_BACKWARD);
        }
    }
    // A failure is only logged. The reset above still stands, so the next decode reads from
    // wherever the file now is.
    if (err < 0) {
        if (byBytes) {
            DoErrLog(AV_LOG_ERROR, Format("%s.%s: could not seek to position %lld bytes", kClassName,
                                          "Seek()", static_cast<long long>(APTS)));
        } else {
            DoErrLog(AV_LOG_ERROR, Format("%s.%s: could not seek to position %0.3f seconds", kClassName,
                                          "Seek()", static_cast<double>(APTS) / AV_TIME_BASE));
        }
    }
    if (FFileHandle->pb) {
        FFLogger().Log(this, llDebug, "%s.%s: seek to position %lld bytes", kClassName, "Seek()",
                       static_cast<long long>(IOPosition()));
    }
    return err >= 0;
}

int TFFDecoder::PositionAtStart() {
    // Streams whose times may jump (MPEG-TS, -PS) have no index: a time search lands near the start, but
    // possibly after the first key frame. Their start is byte 0.
    if (FFileHandle->iformat->flags & AVFMT_TS_DISCONT) {
        FLastRead = ff::av_gettime_relative();
        if (ff::av_seek_frame(FFileHandle, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
            return 0;
        }
    }
    // Reached when the format keeps its stamps or the byte seek fails: seek backward to the
    // stream's start_time, then forward if that fails. FSeekIndex must be a valid stream here.
    const AVStream* st = FFileHandle->streams[FSeekIndex];
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    int err = SeekCall(start, AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
        err = SeekCall(start, 0);
    }
    return err;
}

int TFFDecoder::PositionBefore(int64_t target) {
    const AVStream* st = FFileHandle->streams[FSeekIndex];
    // A target at or before the stream's start, or a failed backward seek, falls back to the
    // start.
    if (st->start_time != AV_NOPTS_VALUE && target <= st->start_time) {
        return PositionAtStart();
    }
    const int err = SeekCall(target, AVSEEK_FLAG_BACKWARD);
    return err < 0 ? PositionAtStart() : err;
}

int TFFDecoder::FindKeyPicture(int64_t targetUs, bool backward, bool fromStart) {
    AVCodecContext* codec = OpenVideoDecoder(FSeekIndex);
    if (!codec) {
        return -1;
    }
    // found and firstKey are positions in decode order. count numbers every picture returned,
    // unstamped ones too, so a replay from the same place meets the chosen picture after exactly
    // found pictures.
    int found = -1;
    int firstKey = -1;
    int count = 0;
    const int index = FSeekIndex;
    // Pictures leave the decoder in presentation order: the first one past the target ends the search.
    const auto step = [&](AVPacket* packet) {
        if (DoDecodeVideo(codec, packet) != 1) {
            return 0;
        }
        const int number = count++;
        const int64_t pts = FPicture.PTS;
        if (pts == AV_NOPTS_VALUE) {
            return 0;
        }
        if (FPicture.IsKeyFrame && firstKey < 0) {
            firstKey = number;
        }
        // Backward: remember the last key picture at or before targetUs, and stop at the first
        // picture past it. Forward: stop at the first key picture at or after it.
        if (backward) {
            if (pts > targetUs) {
                return 1;
            }
            if (FPicture.IsKeyFrame) {
                found = number;
            }
            return 0;
        }
        if (FPicture.IsKeyFrame && pts >= targetUs) {
            found = number;
            return 1;
        }
        return 0;
    };
    ReadingLoop(
        "Seek()", [index](int stream) { return stream == index; }, step, index);
    if (found < 0 && backward && fromStart) {
        found = firstKey;  // the target lies before the first picture
    }
    return found;
}

int TFFDecoder::SeekVideoExact(int64_t target, bool backward) {
    const AVStream* st = FFileHandle->streams[FSeekIndex];
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // targetUs is on the same clock as FPicture.PTS: microseconds from the stream's start.
    const int64_t targetUs = ff::av_rescale_q(target - start, st->time_base, AV_TIME_BASE_Q);
    // A second covers the reordering of every common codec; a key frame further back is found by
    // going back further.
    const int64_t step = std::max<int64_t>(ff::av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, st->time_base), 1);
    int key = -1;
    int64_t from = target;
    // The window doubles each time (1 s, 2 s, 4 s and so on before the target) until a key picture
    // is found or the start is reached. A forward search needs only one pass.
    for (int64_t back = step;; back *= 2) {
        from = target - back;
        const bool fromStart = from <= start;
        int err = fromStart ? PositionAtStart() : PositionBefore(from);
        if (err < 0) {
            return err;
        }
        ResetSeekState();
        key = FindKeyPicture(targetUs, backward, fromStart);
        if (key >= 0 || fromStart || !backward) {
            break;
        }
    }
    // The search consumed the packets, so the place where the last search began is sought again
    // and the decoder flushed.
    const int err = from <= start ? PositionAtStart() : PositionBefore(from);
    ResetSeekState();
    if (err < 0) {
        return err;
    }
    if (key < 0) {
        return AVERROR(ERANGE);  // no key frame at or after the target
    }
    // The same place and a flushed decoder give the same pictures again: the key frame comes after
    // as many pictures as it did in the search.
    dropPictures_ = key;
    return 0;
}

int TFFDecoder::SeekAudioExact(int64_t target) {
    // A second before the target: decoders need their pre-roll, and the Ogg reader mislabels the first
    // pages it reads after a seek by a few hundred samples, then reads them again with the right
    // stamps; what it mislabels then lies before the target and is dropped.
    const AVRational base = FSeekIndex < 0 ? AV_TIME_BASE_Q : FFileHandle->streams[FSeekIndex]->time_base;
    // One second in the seek base, for example 90000 ticks for a 1/90000 time base.
    const int64_t preRoll = ff::av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, base);
    const int64_t start =
        FSeekIndex < 0 ? FFileHandle->start_time : FFileHandle->streams[FSeekIndex]->start_time;
    // Clamped so that the pre-roll never aims before the stream's first stamp.
    const int64_t from = start != AV_NOPTS_VALUE ? std::max(target - preRoll, start) : target - preRoll;
    int err = SeekCall(from, AVSEEK_FLAG_BACKWARD);
    if (err < 0) {
        // Before the first indexed place: the file's start is before the target too.
        FLastRead = ff::av_gettime_relative();
        err = ff::av_seek_frame(FFileHandle, -1, 0, AVSEEK_FLAG_BYTE);
        if (err < 0) {
            err = SeekCall(target, 0);
        }
    }
    if (err >= 0) {
        // The target in microseconds on the file clock, to be compared with block starts in
        // TrimAudioBlock. The new serial re-arms trimming for the next block.
        dropAudioBefore_ = ff::av_rescale_q(target, base, AV_TIME_BASE_Q);
        ++seekSerial_;
    }
    return err;
}

// The stream's display matrix turns the bitmap of its pictures upright.
void TFFDecoder::TurnBitmapsOfPicture() {
    // The orientation comes from the picture's own stream when its index is in range, and is
    // upright otherwise. It is set before every conversion so the current picture is never turned
    // by another stream's matrix.
    const bool known = FFileHandle && FPicture.StreamIndex >= 0 &&
                       static_cast<unsigned>(FPicture.StreamIndex) < FFileHandle->nb_streams;
    FFormatConv.SetOrientation(known ? StreamOrientation(FFileHandle->streams[FPicture.StreamIndex])
                                     : TPictureOrientation{});
}

bool TFFDecoder::CopyToBitmap(TBitmap& ABitmap) {
    if (!FPicture.Ready) {
        DoErrLog(AV_LOG_ERROR, "picture not ready, please decode first");
        return false;
    }
    TurnBitmapsOfPicture();
    // PictureToRGB fills the converter's bitmap, which is then copied line by line at its full
    // stride into ABitmap after matching its format and size.
    if (FFormatConv.PictureToRGB(FPicture.Picture, static_cast<AVPixelFormat>(FPicture.PixFmt),
                                 FPicture.Width, FPicture.Height, true)) {
        TBitmap& source = FFormatConv.Bitmap();
        ABitmap.SetPixelFormat(source.PixelFormat());
        ABitmap.SetSize(source.Width(), source.Height());
        for (int row = 0; row < source.Height(); ++row) {
            std::memcpy(ABitmap.ScanLine(row), source.ScanLine(row),
                        static_cast<size_t>(source.BytesPerLine()));
        }
        return true;
    }
    // On failure ABitmap still gets the upright size and is filled with zero bytes, so the caller
    // never sees pixels from an older picture.
    int width = 0;
    int height = 0;
    UprightSize(FFormatConv.Orientation(), FPicture.Width, FPicture.Height, width, height);
    ABitmap.SetSize(width, height);
    for (int row = 0; row < ABitmap.Height(); ++row) {
        std::memset(ABitmap.ScanLine(row), 0, static_cast<size_t>(ABitmap.BytesPerLine()));
    }
    DoErrLog(AV_LOG_ERROR, FFormatConv.LastErrMsg());
    return false;
}

const TDIB* TFFDecoder::GetBitmapPtr() {
    if (!FPicture.Ready) {
        DoErrLog(AV_LOG_ERROR, "picture not ready, please decode first");
        return nullptr;
    }
    TurnBitmapsOfPicture();
    // Without toBitmap only the DIB is built. It points into the converter's RGB buffer or, when
    // used in place, into FPicture's buffer, so it describes the current picture only until the
    // next decode or conversion.
    if (!FFormatConv.PictureToRGB(FPicture.Picture, static_cast<AVPixelFormat>(FPicture.PixFmt),
                                  FPicture.Width, FPicture.Height, false)) {
        DoErrLog(AV_LOG_ERROR, FFormatConv.LastErrMsg());
        return nullptr;
    }
    return FFormatConv.DIB();
}
