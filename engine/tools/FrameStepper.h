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
    // The present picture's time, else the last one's; AOrDuration: else the file's duration.
    int64_t ReferenceTime(bool AOrDuration) const;
    // Seeks back ASteps frame intervals before AReference, further while the landing place is not
    // before the one the search started from (AStart) or the one found before (AMemo). Returns the I/O
    // position reached, -1 without one.
    int64_t SeekBefore(int64_t AReference, int64_t AInterval, int64_t AStart, int64_t& ASteps, int64_t& AMemo);

    TFFDecoder& decoder_;
};
