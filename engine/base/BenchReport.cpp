/*
 * Reads the benchmark's environment variables and writes its report lines. Enabled decides once
 * whether STREVIO_BENCH_REPORT is set, and Print, StartSeconds and PauseSeconds all do nothing, or
 * return NaN, unless it is.
 */
#include "engine/base/BenchReport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench_report {

bool Enabled() {
    // The static is set on the first call, so the variable is read once and a later change to it
    // is not seen.
    static const bool kEnabled = std::getenv("STREVIO_BENCH_REPORT") != nullptr;
    return kEnabled;
}

void Print(const char* event, double time, double APTS) {
    if (!Enabled()) {
        return;
    }
    // One call per line, so lines from several threads do not mix.
    if (std::isnan(APTS)) {
        std::printf("%s %.6f\n", event, time);
    } else {
        std::printf("%s %.6f %.3f\n", event, time, APTS);
    }
    std::fflush(stdout);
}

double StartSeconds() {
    const char* start = std::getenv("STREVIO_BENCH_START");
    return Enabled() && start != nullptr ? std::atof(start) : NAN;
}

TPauseTimes PauseSeconds() {
    const char* pause = std::getenv("STREVIO_BENCH_PAUSE");
    double after = NAN;
    double length = NAN;
    // Only a full "A,B" pair counts. "3" on its own sets after to 3 and then clears it, so both
    // come back NaN.
    if (Enabled() && pause != nullptr && std::sscanf(pause, "%lf,%lf", &after, &length) != 2) {
        after = length = NAN;
    }
    return {after, length};
}

}  // namespace bench_report
