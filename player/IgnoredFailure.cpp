/*
 * Runs an action, logging any std::exception it throws under the step's name instead of passing it
 * on.
 */
#include "player/IgnoredFailure.h"

#include <exception>

#include "winutils/Winutils_debug.h"

namespace player {

void RunIgnoringFailure(const char* step, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        // Thrown values not derived from std::exception are not caught and still reach the caller.
        winutils::DebugLog(winutils::kDebugGeneral, "%s: failure ignored: %s", step, e.what());
    }
}

}  // namespace player
