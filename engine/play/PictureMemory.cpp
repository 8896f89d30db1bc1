#include "engine/play/PictureMemory.h"

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/load/FFAPI.h"

namespace {

constexpr int kPlanes = 4;
// Past each plane's end, as FFmpeg's own pool leaves: some decoders' vector code reads or writes a little
// beyond a plane (16 bytes, plus the widest vector alignment FFmpeg is built for).
constexpr size_t kPlaneSlack = 16 + 64;

// Where each plane of a picture of one format and size lies, as FFmpeg lays out its own pictures.
struct TPictureLayout {
    int format = AV_PIX_FMT_NONE;
    int width = 0;
    int height = 0;
    int linesize[kPlanes] = {};
    size_t planeSize[kPlanes] = {};

    bool Holds(const AVFrame* frame) const {
        return format == frame->format && width == frame->width && height == frame->height;
    }
};

// The line lengths that the decoder's alignment asks for, widened until every plane's line meets it (not
// each line aligned on its own: some decoders rely on a chroma line being half a luma line).
bool LayOut(AVCodecContext* avctx, const AVFrame* frame, TPictureLayout& layout) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    int width = frame->width;
    int height = frame->height;
    int strideAlign[AV_NUM_DATA_POINTERS] = {};
    ff::avcodec_align_dimensions2(avctx, &width, &height, strideAlign);
    int linesize[kPlanes] = {};
    bool unaligned = false;
    do {
        if (ff::av_image_fill_linesizes(linesize, format, width) < 0) {
            return false;
        }
        width += width & ~(width - 1);
        unaligned = false;
        for (int i = 0; i < kPlanes; ++i) {
            unaligned |= strideAlign[i] > 0 && linesize[i] % strideAlign[i] != 0;
        }
    } while (unaligned);
    ptrdiff_t lines[kPlanes] = {};
    for (int i = 0; i < kPlanes; ++i) {
        lines[i] = linesize[i];
    }
    size_t sizes[kPlanes] = {};
    if (ff::av_image_fill_plane_sizes(sizes, format, height, lines) < 0) {
        return false;
    }
    layout = TPictureLayout{frame->format, frame->width, frame->height, {}, {}};
    for (int i = 0; i < kPlanes; ++i) {
        if (sizes[i] > static_cast<size_t>(INT_MAX) - kPlaneSlack) {
            return false;
        }
        layout.linesize[i] = linesize[i];
        layout.planeSize[i] = sizes[i] == 0 ? 0 : sizes[i] + kPlaneSlack;
    }
    return true;
}

void Unmap(void* opaque, uint8_t* data) {
    munmap(data, reinterpret_cast<size_t>(opaque));
}

// A plane of fresh pages: page-aligned, and zero until the decoder writes it.
AVBufferRef* MapPlane(void* /*opaque*/, size_t size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        return nullptr;
    }
    AVBufferRef* buffer =
        ff::av_buffer_create(static_cast<uint8_t*>(data), size, Unmap, reinterpret_cast<void*>(size), 0);
    if (buffer == nullptr) {
        munmap(data, size);
    }
    return buffer;
}

// One decoder's pictures: a pool of mapped planes for each plane of the layout in use. A picture that is
// still held when the layout changes or the decoder is freed keeps its pool until it is released.
class TPictureMemory {
public:
    TPictureMemory() = default;
    TPictureMemory(const TPictureMemory&) = delete;
    TPictureMemory& operator=(const TPictureMemory&) = delete;
    ~TPictureMemory() { DropPools(); }

    int Get(AVCodecContext* avctx, AVFrame* frame) {
        std::lock_guard lock(lock_);
        if (!layout_.Holds(frame) && !Remake(avctx, frame)) {
            return AVERROR(EINVAL);
        }
        for (int i = 0; i < kPlanes && pools_[i] != nullptr; ++i) {
            frame->buf[i] = ff::av_buffer_pool_get(pools_[i]);
            if (frame->buf[i] == nullptr) {
                Release(frame, i);
                return AVERROR(ENOMEM);
            }
            frame->data[i] = frame->buf[i]->data;
            frame->linesize[i] = layout_.linesize[i];
        }
        frame->extended_data = frame->data;
        return 0;
    }

private:
    bool Remake(AVCodecContext* avctx, const AVFrame* frame) {
        DropPools();
        layout_ = TPictureLayout{};
        TPictureLayout layout;
        if (!LayOut(avctx, frame, layout)) {
            return false;
        }
        for (int i = 0; i < kPlanes && layout.planeSize[i] != 0; ++i) {
            pools_[i] = ff::av_buffer_pool_init2(layout.planeSize[i], nullptr, MapPlane, nullptr);
            if (pools_[i] == nullptr) {
                DropPools();
                return false;
            }
        }
        layout_ = layout;
        return true;
    }

    static void Release(AVFrame* frame, int planes) {
        for (int i = 0; i < planes; ++i) {
            ff::av_buffer_unref(&frame->buf[i]);
            frame->data[i] = nullptr;
            frame->linesize[i] = 0;
        }
    }

    void DropPools() {
        for (AVBufferPool*& pool : pools_) {
            ff::av_buffer_pool_uninit(&pool);
        }
    }

    std::mutex lock_;  // FFmpeg asks from one thread at a time, but from any of its frame threads
    TPictureLayout layout_;
    AVBufferPool* pools_[kPlanes] = {};
};

int GetMappedPicture(AVCodecContext* avctx, AVFrame* frame, int flags) {
    auto* memory = static_cast<TPictureMemory*>(avctx->opaque);
    const bool ownMemory = avctx->codec != nullptr && (avctx->codec->capabilities & AV_CODEC_CAP_DR1) != 0 &&
                           avctx->hw_frames_ctx == nullptr;
    if (memory == nullptr || !ownMemory) {
        return ff::avcodec_default_get_buffer2(avctx, frame, flags);
    }
    return memory->Get(avctx, frame);
}

}  // namespace

void UseMappedPictureMemory(AVCodecContext* avctx) {
    if (avctx == nullptr || avctx->codec_type != AVMEDIA_TYPE_VIDEO || avctx->opaque != nullptr) {
        return;
    }
    // The context owns it from here (a C structure: FreeDecoderContext takes it back).
    avctx->opaque = std::make_unique<TPictureMemory>().release();
    avctx->get_buffer2 = GetMappedPicture;
}

void FreeDecoderContext(AVCodecContext* avctx) {
    if (avctx == nullptr) {
        return;
    }
    std::unique_ptr<TPictureMemory> memory;
    if (avctx->get_buffer2 == GetMappedPicture) {
        memory.reset(static_cast<TPictureMemory*>(avctx->opaque));
    }
    // The decoder's threads end here, so none asks for a picture once its memory goes.
    ff::avcodec_free_context(&avctx);
}
