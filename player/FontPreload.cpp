#include "player/FontPreload.h"

#include <fontconfig/fontconfig.h>

namespace player {

namespace {

// The configuration and every cache it names, then the match for the default font, which reads the
// rules that pick it.
void ReadFontConfiguration() {
    if (!FcInit()) {
        return;  // the toolkit meets the same failure and says so
    }
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) {
        return;
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
}

}  // namespace

FontPreload::FontPreload() : thread_(ReadFontConfiguration) {}

FontPreload::~FontPreload() {
    Wait();
}

void FontPreload::Wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace player
