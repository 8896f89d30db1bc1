/*
 * Steps a TFFDecoder by pictures using only the decoder's own seeks and decodes. A forward step
 * seeks one frame interval past the present picture and decodes. A backward step starts from a
 * reference time and asks SeekBefore for ever wider backward seeks. SeekBefore shares its step
 * count and its last landing place (memo) with PreviousKeyFrame by reference. PreviousFrame first
 * reaches a key frame and then decodes forward toward the reference time.
 */
#include "engine/tools/FrameStepper.h"

#include "engine/tools/FrameDecoder.h"

// Falls back from the present picture's PTS to the last one, then, when orDuration, to the file's
// duration, and gives 0 when none is known.
int64_t TFrameStepper::ReferenceTime(bool orDuration) const {
    if (decoder_.FPicture.PTS != AV_NOPTS_VALUE) {
        return decoder_.FPicture.PTS;
    }
    if (decoder_.FLastPTS != AV_NOPTS_VALUE) {
        return decoder_.FLastPTS;
    }
    if (orDuration && decoder_.FFileHandle->duration != AV_NOPTS_VALUE) {
        return decoder_.FFileHandle->duration;
    }
    return 0;
}

bool TFrameStepper::NextKeyFrame(int AStreamIndex) {
    if (decoder_.SelectVideoStreamIndex(AStreamIndex) < 0) {
        return false;
    }
    const int64_t interval = decoder_.FrameInterval();
    const int64_t pts = decoder_.FPicture.PTS;
    // With pts 3000 and interval 1000 the target is 4000; with no pts, or a pts at or below 0, it
    // is 1000.
    const int64_t target = pts != AV_NOPTS_VALUE && pts > 0 ? pts + interval : interval;
    if (!decoder_.Seek(target)) {
        return false;
    }
    return decoder_.Decode(AStreamIndex);
}

int64_t TFrameStepper::SeekBefore(int64_t reference, int64_t interval, int64_t start, int64_t& steps,
                                  int64_t& memo) {
    for (;;) {
        const int64_t before = decoder_.IOPosition();
        // The seek's own result is not read; only the I/O position before and after shows whether
        // it moved. Reference 10000, interval 1000 and steps 3 give 7000.
        decoder_.Seek(reference - steps * interval, {sfBackward});
        if (!decoder_.FFileHandle->pb) {
            return -1;
        }
        const int64_t after = decoder_.IOPosition();
        // False once the target would fall below zero, which stops both kinds of widening below.
        const bool stepsLeft = steps * interval <= reference;
        if (after >= start && start > 0 && after != before && stepsLeft) {
            ++steps;  // the seek did not get behind the start position
            continue;
        }
        // A memo of -2, left from before the first seek, falls through unnoted; PreviousKeyFrame
        // then sets it to -1 so that the next landing is noted.
        if (memo == -1) {
            memo = after;
        } else if (memo > 0 && after >= memo && stepsLeft) {
            ++steps;  // the same landing place as before
            continue;
        }
        return after;
    }
}

bool TFrameStepper::PreviousKeyFrame(int AStreamIndex) {
    if (decoder_.SelectVideoStreamIndex(AStreamIndex) < 0) {
        return false;
    }
    const int64_t interval = decoder_.FrameInterval();
    const int64_t reference = ReferenceTime(true);
    const int64_t start = decoder_.IOPosition();
    // -2 before the first seek, -1 until a landing place is noted.
    int64_t memo = -2;
    // The first seek targets one interval before the reference; steps also grows inside SeekBefore
    // and again each round.
    int64_t steps = 1;
    for (;; ++steps) {
        const int64_t after = SeekBefore(reference, interval, start, steps, memo);
        if (memo == -2) {
            memo = -1;
        }
        if (decoder_.Decode(AStreamIndex)) {
            const int64_t pts = decoder_.FPicture.PTS;
            // A picture at the reference itself is accepted only once the target has gone below
            // zero, e.g. reference 5000, interval 1000, steps 6.
            if (pts < reference || pts <= 0 || (pts == reference && steps * interval > reference)) {
                return true;
            }
            // A landing before the noted one makes the next SeekBefore note a new one.
            if (after < memo) {
                memo = -1;
            }
            continue;
        }
        // A failed decode ends the search only past time zero or at end of file; otherwise the
        // loop seeks further back.
        if (steps * interval > reference || decoder_.FEOF) {
            decoder_.FLastErrMsg = "Could not seek to the previous key-frame. " + decoder_.FLastErrMsg;
            return false;
        }
    }
}

bool TFrameStepper::PreviousFrame(int AStreamIndex) {
    if (decoder_.SelectVideoStreamIndex(AStreamIndex) < 0) {
        return false;
    }
    const int64_t interval = decoder_.FrameInterval();
    const int64_t reference = ReferenceTime(false);
    // With reference 10000 and interval 1000, any picture after 8000 ends the step.
    const int64_t lowest = reference - 2 * interval;
    int64_t below = AV_NOPTS_VALUE;
    if (!PreviousKeyFrame(AStreamIndex)) {
        return false;
    }
    for (;;) {
        const int64_t pts = decoder_.FPicture.PTS;
        if (pts > lowest) {
            return true;
        }
        if (!decoder_.Decode(AStreamIndex)) {
            return false;
        }
        // below keeps the latest picture seen before the reference.
        if (decoder_.FPicture.PTS < reference) {
            below = decoder_.FPicture.PTS;
        }
        // Decoding arrived back at the reference, so the code seeks to a key frame again and
        // decodes up to the picture recorded in below.
        if (decoder_.FPicture.PTS == reference) {
            if (!PreviousKeyFrame(AStreamIndex)) {
                continue;
            }
            if (below != AV_NOPTS_VALUE) {
                while (decoder_.FPicture.PTS < below && decoder_.Decode(AStreamIndex)) {
                }
            }
            return true;
        }
    }
}

// The decoder's stepping operations are defined here, beside the stepper they hand to, so that the
// decoder's own unit does not include this one: the stepper is built on the decoder, not the reverse.
bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
    // The stepper holds only the decoder reference, so a fresh one per call carries no state
    // between calls.
    return TFrameStepper(*this).NextKeyFrame(AStreamIndex);
}

bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
    return TFrameStepper(*this).PreviousKeyFrame(AStreamIndex);
}

bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
    return TFrameStepper(*this).PreviousFrame(AStreamIndex);
}
