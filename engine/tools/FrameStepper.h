// Stepping a frame decoder by pictures: to the next key frame, to the previous key frame, and to the
// previous picture. Each step is made of the decoder's own seeks and decodes: a step back seeks further
// back a frame interval at a time until the picture decoded there lies before the present one.
//
// Used on the thread that uses the decoder.
#pragma once

#include <cstdint>

class TFFDecoder;

class TFrameStepper {
public:
    explicit TFrameStepper(TFFDecoder& ADecoder) : decoder_(ADecoder) {}

    // Each returns false, with the decoder's error kept, when there is no such picture. AStreamIndex as
    // for TFFDecoder::Decode.
    bool NextKeyFrame(int AStreamIndex);
    bool PreviousKeyFrame(int AStreamIndex);
    bool PreviousFrame(int AStreamIndex);

private:
    // The present picture's time, else the last one's; orDuration: else the file's duration.
    int64_t ReferenceTime(bool orDuration) const;
    // Seeks back steps frame intervals before reference, further while the landing place is not
    // before the one the search started from (start) or the one found before (memo). Returns the I/O
    // position reached, -1 without one.
    int64_t SeekBefore(int64_t reference, int64_t interval, int64_t start, int64_t& steps, int64_t& memo);

    TFFDecoder& decoder_;
};
