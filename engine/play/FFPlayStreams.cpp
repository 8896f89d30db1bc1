// Stream decoders: opening and closing the decoder of one stream of the open file, and switching to
// another stream of the same type while the file plays.
#include <cmath>

#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFAPI.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayAudio.h"
#include "engine/play/PictureMemory.h"

namespace {

// A codec id with no descriptor counts as not bitmap, so stream_component_open refuses such a
// subtitle stream as well.
bool IsBitmapSubtitle(const AVCodecParameters* par) {
    const AVCodecDescriptor* desc = ff::avcodec_descriptor_get(par->codec_id);
    return desc && (desc->props & AV_CODEC_PROP_BITMAP_SUB);
}

// av_dict_free takes a pointer to the pointer, so the deleter frees through its own copy; it owns
// what avcodec_open2 leaves in the option dictionary.
struct TDictDeleter {
    void operator()(AVDictionary* dict) const { ff::av_dict_free(&dict); }
};

}  // namespace

// The stream is checked first: the index must lie in the file and a subtitle must be bitmap based.
// Then a decoder is found, adopted from the early open or opened anew, and handed to the open of
// its type. A negative result means the stream stays closed. Audio passes on AudioComponentOpen's
// result; video and subtitles return 0 once their decoder is open.
int TCustomPlayer::stream_component_open(TVideoState* is, int stream_index) {
    AVFormatContext* ic = is->ic;
    if (!ic || stream_index < 0 || stream_index >= static_cast<int>(ic->nb_streams)) {
        return -1;
    }
    AVStream* st = ic->streams[stream_index];
    const AVCodecParameters* par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && !IsBitmapSubtitle(par)) {
        DoErrLog("Only bitmap based sutitles supported.", false);
        return -1;
    }
    const AVCodec* codec = ff::avcodec_find_decoder(par->codec_id);
    // The last stream of each type is recorded before the decoder is known to exist, so
    // stream_cycle_channel starts from this stream even when this open fails.
    switch (par->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            is->last_audio_stream = stream_index;
            break;
        case AVMEDIA_TYPE_VIDEO:
            is->last_video_stream = stream_index;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            is->last_subtitle_stream = stream_index;
            break;
        default:
            break;
    }
    // A decoder name set for this media type replaces the lookup by codec id; when no decoder has
    // that name, the id's decoder is not tried and the open fails.
    const std::string forced = playbackSettings_.CodecName(par->codec_type);
    if (!forced.empty()) {
        codec = ff::avcodec_find_decoder_by_name(forced.c_str());
    }
    if (!codec) {
        if (!forced.empty()) {
            DoErrLog(Format("No codec could be found with name \"%s\"", forced.c_str()), false);
        } else {
            DoErrLog(Format("No codec could be found with id %d", static_cast<int>(par->codec_id)), false);
        }
        return -1;
    }
    // A null result means the early decoder does not match this open, and OpenDecoder makes one
    // into the same pointer.
    TCodecContextPtr avctx = AdoptEarlyDecoder(is, stream_index, codec);
    if (!avctx) {
        if (const int err = OpenDecoder(is, st, codec, avctx); err < 0) {
            return err;
        }
    }
    // The demuxer delivers this stream's packets again; stream_component_close sets AVDISCARD_ALL.
    st->discard = AVDISCARD_DEFAULT;
    switch (par->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            return OpenAudioStream(is, std::move(avctx), st, stream_index);
        case AVMEDIA_TYPE_VIDEO:
            OpenVideoStream(is, std::move(avctx), st, stream_index);
            return 0;
        case AVMEDIA_TYPE_SUBTITLE:
            is->subtitleAvctx = std::move(avctx);
            is->subtitle_stream = stream_index;
            is->subtitle_st = st;
            packet_queue_start(&is->subtitleq);
            StartSubtitleThread(is);
            return 0;
        default:
            return 0;
    }
}

// A decoder made and opened with the player's options.
int TCustomPlayer::OpenDecoder(TVideoState* is, AVStream* st, const AVCodec* codec, TCodecContextPtr& avctx) {
    // The context is allocated without a codec, filled from the stream's parameters, then set from
    // the player's settings before avcodec_open2.
    avctx.reset(ff::avcodec_alloc_context3(nullptr));
    if (!avctx) {
        return AVERROR(ENOMEM);
    }
    int err = ff::avcodec_parameters_to_context(avctx.get(), st->codecpar);
    if (err < 0) {
        return err;
    }
    avctx->pkt_timebase = st->time_base;
    avctx->codec_id = codec->id;
    avctx->workaround_bugs = is->settings.workaroundBugs;
    int stream_lowres = is->settings.lowres;
    // lowres is clamped to what the decoder can do: with a setting of 3 and max_lowres 2, a
    // warning is logged and 2 is used. With max_lowres 0 it becomes 0, and no "lowres" option is
    // passed.
    if (stream_lowres > codec->max_lowres) {
        FFLogger().Log(
            this, llWarning,
            Format("The maximum value for lowres supported by the decoder is %d", codec->max_lowres));
        stream_lowres = codec->max_lowres;
    }
    avctx->lowres = stream_lowres;
    avctx->error_concealment = is->settings.errorConcealment;
    // FFmpeg 5.1 has no emulated-edge flag any more: decoders pad their own buffers.
    if (is->settings.fast) {
        avctx->flags2 |= AV_CODEC_FLAG2_FAST;
    }
    // A "threads" option the user gave is kept; otherwise the decoder chooses its thread count
    // ("auto").
    AVDictionary* rawOpts = filter_codec_opts(is->codec_opts.get(), codec->id, is->ic, st, codec);
    if (!ff::av_dict_get(rawOpts, "threads", nullptr, 0)) {
        ff::av_dict_set(&rawOpts, "threads", "auto", 0);
    }
    if (stream_lowres) {
        ff::av_dict_set(&rawOpts, "lowres", std::to_string(stream_lowres).c_str(), 0);
    }
    UseMappedPictureMemory(avctx.get());
    // Frames are always reference-counted in FFmpeg 5.1, which no longer knows "refcounted_frames".
    if (ff::avcodec_open2(avctx.get(), codec, &rawOpts) < 0) {
        ff::av_dict_free(&rawOpts);
        DoErrLog("avcodec_open2() failed.", false);
        return -1;
    }
    std::unique_ptr<AVDictionary, TDictDeleter> opts(rawOpts);
    // avcodec_open2 removes each option it used. An empty key with AV_DICT_IGNORE_SUFFIX matches
    // any entry, so a leftover entry is one the decoder did not know, and the open fails with
    // AVERROR_OPTION_NOT_FOUND.
    if (const AVDictionaryEntry* t = ff::av_dict_get(opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        DoErrLog(Format("Option %s not found.", t->key), false);
        return AVERROR_OPTION_NOT_FOUND;
    }
    return 0;
}

// The video decoder that the early open made and already fed, when this open would make the same one: the
// stream it decoded, its codec, and the player's default decoder options.
TCodecContextPtr TCustomPlayer::AdoptEarlyDecoder(TVideoState* is, int stream_index, const AVCodec* codec) {
    // The decoder is adopted only while the file is still being opened (FileOpened 0). Its stream
    // and codec must match, no video decoder name may be set, lowres must be 0 and fast mode off,
    // and its bug workarounds and error concealment must equal the settings. The adopted decoder's
    // frames move to earlyFrames. Its ownership passes to the caller, leaving early.decoder empty,
    // so a second call returns null.
    TEarlyDecode& early = is->earlyDecode;
    AVCodecContext* decoder = early.decoder.get();
    // Only the open's own stream opens: a later stream change makes its decoder anew.
    const bool same = decoder && is->FileOpened == 0 && early.stream == stream_index &&
                      decoder->codec == codec && video_codec_name().empty() && is->settings.lowres == 0 &&
                      !is->settings.fast && decoder->workaround_bugs == is->settings.workaroundBugs &&
                      decoder->error_concealment == is->settings.errorConcealment;
    if (!same) {
        return nullptr;
    }
    is->earlyFrames = std::move(early.frames);
    is->earlyDecoderAdopted = true;
    return TCodecContextPtr(early.decoder.release());
}

// AudioComponentOpen takes only the state, so the decoder is stored in it first. On failure the
// decoder is dropped and audio_st stays unset.
int TCustomPlayer::OpenAudioStream(TVideoState* is, TCodecContextPtr avctx, AVStream* st, int stream_index) {
    // The filter graph and the device come first: the device's format is what the graph gives.
    is->audioAvctx = std::move(avctx);
    const int ret = AudioComponentOpen(is);
    if (ret < 0) {
        is->audioAvctx.reset();
        return ret;
    }
    is->audio_stream = stream_index;
    is->audio_st = st;
    // The duration is rescaled to AV_TIME_BASE units, or -1 when unknown. For example, 441000 in a
    // 1/44100 time base gives 10000000.
    is->AudioDuration =
        st->duration != AV_NOPTS_VALUE ? ff::av_rescale_q(st->duration, st->time_base, AV_TIME_BASE_Q) : -1;
    packet_queue_start(&is->audioq);
    // The device plays on from here, silent while the start is held or the file paused: it never stops,
    // so that when its sound is heard stays known.
    AudioComponentStart(is);
    return 0;
}

void TCustomPlayer::OpenVideoStream(TVideoState* is, TCodecContextPtr avctx, AVStream* st, int stream_index) {
    // The average frame rate is used when both its parts are nonzero, otherwise r_frame_rate. A
    // differing codec frame rate is only logged.
    const AVRational rate =
        st->avg_frame_rate.num && st->avg_frame_rate.den ? st->avg_frame_rate : st->r_frame_rate;
    const AVRational codecRate = avctx->framerate;
    if (codecRate.num && codecRate.den && rate.num && av_cmp_q(codecRate, rate) != 0) {
        FFLogger().Log(
            this, llInfo,
            Format("Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) -> "
                   "%2.2f (%d/%d)",
                   stream_index, static_cast<double>(codecRate.num) / codecRate.den, codecRate.num,
                   codecRate.den, static_cast<double>(rate.num) / rate.den, rate.num, rate.den));
    }
    // Seconds per frame: 25/1 gives 0.04. A rate with a zero numerator gives 0.
    is->frame_delay = rate.num ? static_cast<double>(rate.den) / rate.num : 0.0;
    is->videoAvctx = std::move(avctx);
    is->video_stream = stream_index;
    is->video_st = st;
    packet_queue_start(&is->videoq);
    StartVideoThread(is);
    is->queue_attachments_req = 1;
}

// Each type's decoding side is stopped and its thread joined before the stream is discarded and
// its decoder released, so no thread uses a decoder after it is gone.
void TCustomPlayer::stream_component_close(TVideoState* is, int stream_index) {
    AVFormatContext* ic = is->ic;
    if (!ic || stream_index < 0 || stream_index >= static_cast<int>(ic->nb_streams)) {
        return;
    }
    AVStream* st = ic->streams[stream_index];
    switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            // The queue is aborted before the sound closes and flushed only afterwards.
            packet_queue_abort(&is->audioq);
            is->CloseAudio();
            packet_queue_flush(&is->audioq);
            break;
        case AVMEDIA_TYPE_VIDEO:
            is->AbortVideo();
            if (is->video_tid) {
                is->video_tid->WaitFor();
                is->video_tid.reset();
            }
            packet_queue_flush(&is->videoq);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            is->AbortSubtitles();
            {
                // The notify under the subpicture queue's lock wakes a subtitle thread waiting on
                // that queue, so it can see the abort before the join below.
                std::lock_guard lock(is->subpq.mutex);
                is->subpq.cond.notify_all();
            }
            if (is->subtitle_tid) {
                is->subtitle_tid->WaitFor();
                is->subtitle_tid.reset();
            }
            packet_queue_flush(&is->subtitleq);
            break;
        default:
            break;
    }
    st->discard = AVDISCARD_ALL;
    switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            is->audio_st = nullptr;
            is->audio_stream = -1;
            is->AudioDuration = -1;
            is->audioAvctx.reset();
            break;
        case AVMEDIA_TYPE_VIDEO:
            is->video_st = nullptr;
            is->video_stream = -1;
            is->videoAvctx.reset();
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            is->subtitle_st = nullptr;
            is->subtitle_stream = -1;
            is->subtitleAvctx.reset();
            break;
        default:
            break;
    }
}

// For subtitles -1 means none and is a valid current or new index; audio and video need a real
// stream. For any other type current stays -2 and the call fails. Asking for the current stream
// returns true without reopening it. An audio stream with no sample rate or no channels is
// refused. The old stream is closed before the new one opens; the open's result is not passed on.
bool TCustomPlayer::stream_change_channel(TVideoState* is, int codecType, int stream_index) {
    const int lowest = codecType == AVMEDIA_TYPE_SUBTITLE ? -1 : 0;
    int current = -2;
    if (codecType == AVMEDIA_TYPE_AUDIO) {
        current = is->audio_stream;
    } else if (codecType == AVMEDIA_TYPE_VIDEO) {
        current = is->video_stream;
    } else if (codecType == AVMEDIA_TYPE_SUBTITLE) {
        current = is->subtitle_stream;
    }
    if (current < lowest) {
        DoErrLog("the current stream is invalid.");
        return false;
    }
    if (stream_index < lowest || stream_index >= static_cast<int>(is->ic->nb_streams)) {
        DoErrLog("the stream index is invalid.");
        return false;
    }
    if (stream_index == current) {
        return true;
    }
    if (stream_index >= 0) {
        const AVCodecParameters* par = is->ic->streams[stream_index]->codecpar;
        if (par->codec_type != codecType) {
            DoErrLog("the stream type is not matched.");
            return false;
        }
        if (codecType == AVMEDIA_TYPE_AUDIO && (par->sample_rate == 0 || par->ch_layout.nb_channels == 0)) {
            DoErrLog("the audio stream is invalid.");
            return false;
        }
    }
    if (current >= 0) {
        stream_component_close(is, current);
    }
    if (stream_index >= 0) {
        stream_component_open(is, stream_index);
    }
    return true;
}

// The search starts after the last stream opened of this type. While video plays, audio and
// subtitles cycle within the video's program: indices then count in the program's list. A last
// stream outside that program starts the search at -1.
void TCustomPlayer::stream_cycle_channel(TVideoState* is, int codecType) {
    AVFormatContext* ic = is->ic;
    int start_index = codecType == AVMEDIA_TYPE_VIDEO   ? is->last_video_stream
                      : codecType == AVMEDIA_TYPE_AUDIO ? is->last_audio_stream
                                                        : is->last_subtitle_stream;
    const int old_index = start_index;
    int nb_streams = static_cast<int>(ic->nb_streams);
    const AVProgram* program = nullptr;
    if (codecType != AVMEDIA_TYPE_VIDEO && is->video_stream >= 0) {
        program = ff::av_find_program_from_stream(ic, nullptr, is->video_stream);
        if (program) {
            nb_streams = static_cast<int>(program->nb_stream_indexes);
            for (start_index = 0; start_index < nb_streams; ++start_index) {
                if (static_cast<int>(program->stream_index[start_index]) == old_index) {
                    break;
                }
            }
            if (start_index == nb_streams) {
                start_index = -1;
            }
        }
    }
    // Past the end, subtitles pick none (-1), while audio and video wrap to 0, unless the search
    // started at -1. Coming back to the start index returns with nothing changed. For example,
    // with four streams, last audio 1 and audio at 3, the search goes 2, 3 and picks 3.
    int index = start_index;
    for (;;) {
        if (++index >= nb_streams) {
            if (codecType == AVMEDIA_TYPE_SUBTITLE) {
                index = -1;
                is->last_subtitle_stream = -1;
                break;
            }
            if (start_index == -1) {
                return;
            }
            index = 0;
        }
        if (index == start_index) {
            return;
        }
        const int stream = program ? static_cast<int>(program->stream_index[index]) : index;
        const AVCodecParameters* par = ic->streams[stream]->codecpar;
        if (par->codec_type == codecType &&
            (codecType != AVMEDIA_TYPE_AUDIO || (par->sample_rate != 0 && par->ch_layout.nb_channels != 0))) {
            // The found program index is turned into the file's stream index, which close and open
            // take.
            index = stream;
            break;
        }
    }
    const int current = codecType == AVMEDIA_TYPE_VIDEO   ? is->video_stream.load()
                        : codecType == AVMEDIA_TYPE_AUDIO ? is->audio_stream.load()
                                                          : is->subtitle_stream.load();
    if (current >= 0) {
        stream_component_close(is, current);
    }
    if (index >= 0) {
        stream_component_open(is, index);
    }
}
