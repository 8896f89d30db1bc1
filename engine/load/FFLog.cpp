/*
 * Routes the engine's own log lines and FFmpeg's log output to a file and to an optional handler,
 * through one process-wide logger that FFLogger creates on demand. Settings for the file and
 * handler live in globals guarded by the logger lock, while FFmpeg's level and flags are mirrored
 * in atomics so the C callback can read them without the logger. The FFmpeg callback formats each
 * message, prefixes it with its context names, and joins partial lines per thread. It can swallow
 * repeats, then hands each completed line to AVLog after releasing its own lock. Deliver writes to
 * the file under the logger lock and calls the handler outside it, on the main thread when the
 * logger is set to.
 */
#include "engine/load/FFLog.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/base/LockOrder.h"
#include "engine/load/FFAPI.h"
#include "platform/Dispatcher.h"

namespace {

struct TFileCloser {
    void operator()(FILE* AFile) const { std::fclose(AFile); }
};

// The logger lock guards the file settings, the open file and the handler.
TOrderedMutex gLoggerLock{TLockRank::Logger, "gLoggerLock"};
// The log file is opened lazily on the first write and closed whenever the name or the to-file
// switch changes.
std::string gLogFile;
bool gLogToFile = false;
std::unique_ptr<FILE, TFileCloser> gFile;

// FFmpeg's level number and flags as the engine last set them (info, skip repeated messages).
std::atomic<int> gAVLevel{32};
std::atomic<int> gAVFlags{1};

// Recursive because ~TFFLogger takes this lock while FFLogger or the public constructor already
// hold it to reset the auto-created logger.
TOrderedRecursiveMutex gSingletonLock{TLockRank::LogSingleton, "gSingletonLock"};
TFFLogger* gSingleton = nullptr;
std::unique_ptr<TFFLogger> gAutoLogger;

// The callback lock guards the per-thread pending texts and the repeat state.
TOrderedMutex gCallbackLock{TLockRank::LogCallback, "gCallbackLock"};
// Keyed by thread id: text from FFmpeg that does not yet end in a newline waits here until the
// rest arrives.
std::unordered_map<int, std::string> gPending;
std::string gLastMessage;
int gRepeatCount = 0;

const char* const kLevelNames[] = {"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug"};

int CurrentThreadId() {
    return static_cast<int>(gettid());
}

std::string LocalTimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    return Format("%02d:%02d:%02d %03ld", local.tm_hour, local.tm_min, local.tm_sec, now.tv_nsec / 1000000);
}

}  // namespace

int LogLevelToInt(TLogLevel ALevel) {
    // Ordinal n maps to 8n-8, and IntToLogLevel maps back by n = level/8 + 1. For example 32 gives
    // ordinal 5 and ordinal 5 gives 32; out-of-range ordinals are clamped.
    return 8 * static_cast<int>(ALevel) - 8;
}

TLogLevel IntToLogLevel(int ALevel) {
    int ordinal = ALevel / 8 + 1;
    if (ordinal < llQuiet) {
        ordinal = llQuiet;
    } else if (ordinal > llDebug) {
        ordinal = llDebug;
    }
    return static_cast<TLogLevel>(ordinal);
}

const char* LogLevelName(TLogLevel ALevel) {
    return kLevelNames[ALevel];
}

TFFLogger& FFLogger() {
    std::lock_guard lock(gSingletonLock);
    // Creates an auto logger when none exists; its constructor sets the singleton through Init.
    if (!gSingleton) {
        gAutoLogger.reset(new TFFLogger(TFFLogger::TAutoCreate{}));
    }
    return *gSingleton;
}

TFFLogger::TFFLogger(TAutoCreate) : FAutoCreated(true) {
    Init();
}

TFFLogger::TFFLogger() {
    std::lock_guard lock(gSingletonLock);
    // Destroying the auto logger clears the singleton, so only a second explicit logger makes the
    // check below throw.
    gAutoLogger.reset();
    if (gSingleton) {
        throw std::logic_error("Allow creating only one instance of TFFLogger.");
    }
    Init();
}

void TFFLogger::Init() {
    // A new logger takes over the level and flags last set, so replacing the logger does not reset
    // them.
    FLogFlags = gAVFlags.load();
    FLogLevel = IntToLogLevel(gAVLevel);
    gSingleton = this;
}

TFFLogger::~TFFLogger() {
    {
        std::lock_guard lock(gSingletonLock);
        if (gSingleton == this) {
            gSingleton = nullptr;
        }
    }
    std::lock_guard lock(gLoggerLock);
    gFile.reset();
}

void TFFLogger::UpdateSkip() {
    // Skip is true when the logger is inactive or has neither a handler nor a named file to write
    // to. Callers hold the logger lock.
    FSkip = !(FActive && (FOnLog || (gLogToFile && !gLogFile.empty())));
}

void TFFLogger::SetActive(bool AValue) {
    std::lock_guard lock(gLoggerLock);
    FActive = AValue;
    UpdateSkip();
}

void TFFLogger::SetLogLevel(TLogLevel AValue) {
    if (AValue == FLogLevel) {
        return;
    }
    FLogLevel = AValue;
    // Stored even while avutil is unbound; InstallAVLogCallback applies it once avutil is loaded.
    gAVLevel = LogLevelToInt(AValue);
    if (ff::av_log_set_level) {
        ff::av_log_set_level(gAVLevel);
    }
}

std::string TFFLogger::LogFile() {
    std::lock_guard lock(gLoggerLock);
    return gLogFile;
}

void TFFLogger::SetLogFile(const std::string& AValue) {
    std::lock_guard lock(gLoggerLock);
    if (AValue != gLogFile) {
        gLogFile = AValue;
        gFile.reset();
        UpdateSkip();
    }
}

bool TFFLogger::LogToFile() {
    std::lock_guard lock(gLoggerLock);
    return gLogToFile;
}

void TFFLogger::SetLogToFile(bool AValue) {
    std::lock_guard lock(gLoggerLock);
    if (AValue != gLogToFile) {
        gLogToFile = AValue;
        gFile.reset();
        UpdateSkip();
    }
}

void TFFLogger::SetOnLog(TLogEvent handler) {
    std::lock_guard lock(gLoggerLock);
    FOnLog = std::move(handler);
    UpdateSkip();
}

void TFFLogger::SetLogFlags(int AValue) {
    if (AValue == FLogFlags) {
        return;
    }
    FLogFlags = AValue;
    gAVFlags = AValue;
    if (ff::av_log_set_flags) {
        ff::av_log_set_flags(AValue);
    }
}

void TFFLogger::Log(TObject* Sender, TLogLevel ALogLevel, const std::string& ALogMsg) {
    // Engine messages are filtered here by level; FFmpeg's are already filtered in the callback.
    if (FSkip || ALogLevel > FLogLevel) {
        return;
    }
    Deliver(Sender, CurrentThreadId(), ALogLevel, ALogMsg);
}

void TFFLogger::AVLog(unsigned AThreadID, int ALevel, const std::string& AMsg) {
    if (FSkip) {
        return;
    }
    Deliver(this, static_cast<int>(AThreadID), IntToLogLevel(ALevel), AMsg);
}

void TFFLogger::Deliver(TObject* Sender, int AThreadID, TLogLevel ALevel, const std::string& AMsg) {
    TLogEvent handler;
    {
        std::lock_guard lock(gLoggerLock);
        // The handler is copied under the lock so that a concurrent SetOnLog cannot change it
        // while it runs.
        handler = FOnLog;
        if (gLogToFile && !gLogFile.empty()) {
            CallLogToFile(AThreadID, ALevel, AMsg);
        }
    }
    // The handler runs without the logger's locks, so that it may log or wait for the main thread
    // while other threads keep logging.
    if (!handler) {
        return;
    }
    const auto call = [&] { handler(Sender, AThreadID, ALevel, AMsg); };
    if (!FTriggerEventInMainThread) {
        call();
        return;
    }
    try {
        MySynchronize(call);
    } catch (const platform::ESynchronizeFailed&) {
        // The main thread no longer takes calls (it is shutting down): the line is dropped, the
        // logging thread goes on.
    }
}

void TFFLogger::CallLogToFile(int AThreadID, TLogLevel ALevel, const std::string& AMsg) {
    if (!gFile) {
        // Append mode, so after ClearLogFile truncates the file, writes start again at offset
        // zero.
        gFile.reset(std::fopen(gLogFile.c_str(), "ab"));
        if (!gFile) {
            return;  // a log that cannot be written must not break the caller
        }
    }
    // Each line holds a "HH:MM:SS mmm" time, the thread id as eight upper-case hex digits, the
    // level name and the text, and ends in CRLF.
    const std::string line = Format("%s [%.8X] %s: %s\r\n", LocalTimeStamp().c_str(),
                                    static_cast<unsigned>(AThreadID), kLevelNames[ALevel], AMsg.c_str());
    std::fwrite(line.data(), 1, line.size(), gFile.get());
    std::fflush(gFile.get());
}

void TFFLogger::ClearLogFile() {
    std::lock_guard lock(gLoggerLock);
    if (gFile) {
        std::fflush(gFile.get());
        if (ftruncate(fileno(gFile.get()), 0) != 0) {
            // When truncation fails the file is closed, so the next write reopens it.
            gFile.reset();
        }
    } else if (!gLogFile.empty()) {
        struct stat st {};
        // With no file open, an existing log file is deleted instead.
        if (::stat(gLogFile.c_str(), &st) == 0) {
            ::unlink(gLogFile.c_str());
        }
    }
}

void TFFLogger::InstallAVLogCallback() {
    assert(ff::av_log_set_callback && ff::av_log_set_level && "avutil is not bound");
    ff::av_log_set_callback(ffmpeg_log_callback);
    if (ff::av_log_set_flags) {
        ff::av_log_set_flags(FLogFlags);
    }
    gAVFlags = FLogFlags.load();
    // Re-derived from the logger's level so that FFmpeg starts with the engine's current setting.
    gAVLevel = LogLevelToInt(FLogLevel);
    ff::av_log_set_level(gAVLevel);
}

void TFFLogger::UninstallAVLogCallback() {
    if (ff::av_log_set_callback && ff::av_log_default_callback) {
        ff::av_log_set_callback(ff::av_log_default_callback);
    }
}

void TFFLogger::OptLogLevel(const std::string& arg) {
    static const struct {
        const char* name;
        int level;
    } kNames[] = {{"quiet", -8},   {"panic", 0}, {"fatal", 8},    {"error", 16},
                  {"warning", 24}, {"info", 32}, {"verbose", 40}, {"debug", 48}};
    // Names match case-insensitively. Otherwise the text must be a whole integer: "40" gives
    // ordinal 6 (Verbose), while "32x" stops at two characters and is rejected.
    for (const auto& entry : kNames) {
        if (strcasecmp(arg.c_str(), entry.name) == 0) {
            SetLogLevel(IntToLogLevel(entry.level));
            return;
        }
    }
    size_t used = 0;
    const int level = std::stoi(arg, &used);
    if (used != arg.size()) {
        throw std::invalid_argument("'" + arg + "' is not a valid integer value");
    }
    SetLogLevel(IntToLogLevel(level));
}

namespace {

// "[name @ address] " for the context and, first, its parent when it names one.
std::string ContextPrefix(void* context) {
    // FFmpeg logging contexts begin with an AVClass pointer; a null class gives no prefix.
    const AVClass* avc = *static_cast<AVClass**>(context);
    if (!avc) {
        return {};
    }
    std::string prefix;
    // The parent's pointer lies at the class's offset inside the context; when present, its name
    // is written first.
    if (avc->parent_log_context_offset) {
        auto** parent = reinterpret_cast<AVClass**>(
            *reinterpret_cast<void**>(static_cast<uint8_t*>(context) + avc->parent_log_context_offset));
        if (parent && *parent && (*parent)->item_name) {
            prefix += Format("[%s @ %p] ", (*parent)->item_name(parent), static_cast<void*>(parent));
        }
    }
    if (avc->item_name) {
        prefix += Format("[%s @ %p] ", avc->item_name(context), context);
    }
    return prefix;
}

// A va_list can be read once, so each pass works on its own copy. A 3000-byte result overflows the
// stack buffer, is formatted again into 3001 bytes, then trimmed to 3000.
std::string FormatArgs(const char* AFormat, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[2048];
    const int length = std::vsnprintf(small, sizeof small, AFormat, copy);
    va_end(copy);
    if (length < 0) {
        return {};
    }
    if (static_cast<size_t>(length) < sizeof small) {
        return std::string(small, static_cast<size_t>(length));
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(text.data(), text.size(), AFormat, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

extern "C" void ffmpeg_log_callback(void* context, int ALevel, const char* AFormat, va_list args) {
    // The level check runs before any lock or formatting, so filtered messages cost little.
    if (ALevel > gAVLevel || !AFormat) {
        return;
    }
    const int threadId = CurrentThreadId();
    std::vector<std::string> lines;
    {
        std::lock_guard lock(gCallbackLock);
        if (FFLogger().Skipping()) {
            return;
        }
        std::string& pending = gPending[threadId];
        std::string message;
        // The context prefix is added only at the start of a line, not to pieces that continue
        // pending text.
        if (context && pending.empty()) {
            message = ContextPrefix(context);
        }
        message += FormatArgs(AFormat, args);
        const bool skipRepeated = (gAVFlags & 1) != 0;
        // Repeats are swallowed only for complete lines, and only while the skip-repeated flag bit
        // is set.
        if (skipRepeated && !message.empty() && message.back() == '\n' && message == gLastMessage) {
            ++gRepeatCount;
            return;
        }
        // When more than one copy was swallowed, a summary line goes out before the new text.
        if (gRepeatCount > 1) {
            lines.push_back(Format("    Last message repeated %d times", gRepeatCount));
        }
        gRepeatCount = 0;
        if (skipRepeated) {
            gLastMessage = message;
        }
        pending += message;
        // Emits each completed line without its newline; the unfinished tail stays pending for
        // this thread.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // Delivered after the callback lock is released, so a handler may log or call into FFmpeg.
    for (const std::string& line : lines) {
        FFLogger().AVLog(static_cast<unsigned>(threadId), ALevel, line);
    }
}
