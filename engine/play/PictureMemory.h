// The memory a video decoder decodes its pictures into, mapped straight from the system.
//
// FFmpeg's own picture pool zeroes every new picture with memset. The pages of a fresh mapping are zero
// already, so that pass only doubles the work of the page faults that the decoder's first writes bring;
// at the start of a file, when the decoder's threads take up their first pictures, it takes CPU from the
// window and the first picture. A picture from here never holds earlier heap contents either: its pages
// are fresh, or those of an earlier picture of the same decoder.
#pragma once

struct AVCodecContext;

// Makes a video decoder take its pictures from here; before avcodec_open2, and the context is then freed
// through FreeDecoderContext. A decoder that cannot decode into its caller's memory keeps FFmpeg's.
void UseMappedPictureMemory(AVCodecContext* avctx);

// Frees any decoder context and, once its last picture is released, the memory it decoded into.
void FreeDecoderContext(AVCodecContext* avctx);
