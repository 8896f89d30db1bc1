/*
 * Gathers the engine's helpers: calls forwarded to the platform dispatcher's main thread, a
 * two-pass splitter for option strings, text, size and path helpers, decoding and formatting of
 * the day-based TDateTime, and thin wrappers over dlopen, dlsym and dlclose. The only state of its
 * own is GEnabledSynchronize, read by MySynchronize on every call, and the pair gTickLock and
 * gLastTick, which CountTimeTickEx reads and replaces under the lock. MyLoadLibrary and FindExport
 * clear the pending dlerror text before their own call, so the text they hand back belongs to that
 * call; FixupStub and LoadVariable in the header build on FindExport.
 */
#include "engine/base/Myutils.h"

#include "engine/base/LockOrder.h"
#include "platform/Dispatcher.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

// Starts true, so calls from other threads are marshalled until it is switched off.
std::atomic<bool> GEnabledSynchronize{true};

namespace {

// Guards gLastTick; its rank, shared with ByteRing, puts it among the innermost engine locks, so
// it may be taken while holding almost any other.
TOrderedMutex gTickLock{TLockRank::Tick, "gTickLock"};
int64_t gLastTick = 0;

}  // namespace

void SetMainThread() {
    platform::SetMainThread();
}

bool IsMainThread() {
    return platform::IsMainThread();
}

// The flag is read once per call; on the main thread the method runs inline, as it does whenever
// the flag is false, and only other threads go through platform::Synchronize.
void MySynchronize(const std::function<void()>& AMethod) {
    if (GEnabledSynchronize && !platform::IsMainThread()) {
        platform::Synchronize(AMethod);
    } else {
        AMethod();
    }
}

bool MyProcessMessages() {
    if (!platform::IsMainThread()) {
        return false;
    }
    // Taken before ProcessMessages, so the result tells only whether queued calls ran, not whether
    // host events were pending.
    const bool ran = platform::CheckSynchronize();
    platform::ProcessMessages();
    return ran;
}

namespace {

// Writes one byte of an argument and counts it.
void Emit(char*& ABuffer, int& numChars, char ch) {
    // With a null buffer only the count grows, which is how the counting pass of parse_cmdline
    // learns the size of the buffer.
    if (ABuffer) {
        *ABuffer++ = ch;
    }
    ++numChars;
}

}  // namespace

// Buffer is taken by value and advanced through Emit, so each Args entry points at the start of
// its own argument, which ends in a NUL that NumChars counts; inQuotes is kept from one argument
// to the next.
void parse_cmdline(const char* Source, char** Args, char* Buffer, int& NumChars, int& NumArgs) {
    // The closing entry points here and not into Buffer, so NumChars leaves it out while NumArgs
    // counts it; a null or empty Source gives NumArgs 1 and NumChars 0.
    static char kEmpty[] = "";
    NumChars = 0;
    NumArgs = 0;
    bool inQuotes = false;
    const char* p = Source ? Source : "";
    for (;;) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        if (Args) {
            *Args++ = Buffer;
        }
        ++NumArgs;
        for (;;) {
            bool copyChar = true;
            // Backslashes are only counted at first, because what they mean depends on whether a
            // quote follows them.
            unsigned slashes = 0;
            while (*p == '\\') {
                ++p;
                ++slashes;
            }
            if (*p == '"') {
                // An even run of 2n backslashes before a quote writes n backslashes and toggles
                // quoting; an odd run of 2n+1 writes n and copies the quote, so a\\\"b gives a\"b.
                // A run not followed by a quote is written as it stands.
                if (slashes % 2 == 0) {
                    // Inside quotes a doubled quote stands for one literal quote.
                    if (inQuotes && p[1] == '"') {
                        // Skips the first quote of the pair and leaves copyChar true, so the
                        // second is copied: "a""b" gives a"b.
                        ++p;
                    } else {
                        copyChar = false;
                        inQuotes = !inQuotes;
                    }
                }
                slashes /= 2;
            }
            for (; slashes > 0; --slashes) {
                Emit(Buffer, NumChars, '\\');
            }
            // Inside quotes spaces and tabs are copied, so "a b" is one argument; an unclosed
            // quote runs to the end of Source.
            if (*p == '\0' || (!inQuotes && (*p == ' ' || *p == '\t'))) {
                break;
            }
            if (copyChar) {
                Emit(Buffer, NumChars, *p);
            }
            ++p;
        }
        Emit(Buffer, NumChars, '\0');
    }
    if (Args) {
        *Args = kEmpty;
    }
    ++NumArgs;
}

std::string Fetch(std::string& AInput, const std::string& ADelim, bool ADelete) {
    // An empty delimiter counts as not found, since find of an empty string matches at 0; the
    // whole input then comes back.
    const size_t pos = ADelim.empty() ? std::string::npos : AInput.find(ADelim);
    if (pos == std::string::npos) {
        std::string result = AInput;
        if (ADelete) {
            AInput.clear();
        }
        return result;
    }
    std::string result = AInput.substr(0, pos);
    if (ADelete) {
        // The delimiter goes too: Fetch of "key=value" with "=" and ADelete returns "key" and
        // leaves "value".
        AInput.erase(0, pos + ADelim.size());
    }
    return result;
}

std::string Format(const char* AFormat, ...) {
    va_list args;
    va_start(args, AFormat);
    va_list copy;
    // The sizing call consumes its va_list, so it works on a copy and the writing call on the
    // original.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, AFormat, copy);
    va_end(copy);
    std::string result;
    // A length of 0, or a negative one on an encoding error, gives an empty string.
    if (length > 0) {
        // One byte more for the NUL that vsnprintf writes, dropped again after.
        result.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(result.data(), result.size(), AFormat, args);
        result.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return result;
}

std::string FileSizeToStr(uint64_t ASize) {
    const double size = static_cast<double>(ASize);
    // Each bound is inclusive: 1024 prints "1024 Byte", 1536 prints "1.50 KB" and 1048576 prints
    // "1024.00 KB".
    if (ASize <= 1024) {
        return Format("%d Byte", static_cast<int>(ASize));
    }
    if (ASize <= 1048576) {
        return Format("%.2f KB", size / 1024);
    }
    if (ASize <= 1073741824) {
        return Format("%.2f MB", size / 1048576);
    }
    return Format("%.2f GB", size / 1073741824);
}

int64_t GetFileSize(const TPathFileName& AFileName) {
    struct stat st {};
    // stat follows symbolic links, so a link reports its target's size; an empty name returns -1
    // without the call.
    if (AFileName.empty() || ::stat(AFileName.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

TPathFileName ExeName() {
    std::error_code error;
    // The Linux link to the running executable; an unreadable link gives an empty name.
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

TPathFileName ExePath() {
    const std::filesystem::path path(ExeName());
    // Always ends in a slash; an empty ExeName gives just "/".
    return path.parent_path().string() + "/";
}

TPathFileName ExeFile() {
    return std::filesystem::path(ExeName()).filename().string();
}

double DateTimeOffset() {
    // Called each time so that a changed TZ is picked up before `timezone` is read; a zone two
    // hours east of UTC has timezone -7200 and gives about +0.0833 days.
    tzset();
    // `timezone` holds the standard (non-daylight) offset in seconds west of UTC.
    return -static_cast<double>(timezone) / 86400.0;
}

TDateTime UnixToDateTimeEx(int64_t AUnixTime) {
    // In a UTC zone, AUnixTime 86400 gives 25570.0, one whole day past kUnixDateDelta at midnight.
    return DateTimeOffset() + static_cast<double>(AUnixTime) / 86400.0 + kUnixDateDelta;
}

namespace {

struct TDateParts {
    int year, month, day, hour, minute, second, msec;
};

TDateParts DecodeDateTime(TDateTime ADateTime) {
    // Whole milliseconds first, so that 23:59:59.9995 does not round into a 60th second.
    const int64_t totalMs = std::llround(ADateTime * 86400000.0);
    // Division truncates towards zero, so negative values are moved down one day: -0.25 gives
    // totalMs -21600000, ms becomes 64800000 (18:00) and days -1.
    int64_t days = totalMs / 86400000;
    int64_t ms = totalMs % 86400000;
    if (ms < 0) {
        ms += 86400000;
        --days;
    }
    // Days since 1899-12-30 to a civil date (days since 1970-01-01 first).
    const int64_t z = days - static_cast<int64_t>(kUnixDateDelta) + 719468;
    // z counts days from a March 1st in year 0; era is the 400-year cycle of 146097 days with
    // floor division for negative z, doe the day within it and yoe the year within it.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months are counted from March as 0, so the leap day falls last; mp 10 and 11 are January and
    // February, which belong to the next year, hence the (month <= 2) below.
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const int year = static_cast<int>(yoe + era * 400 + (month <= 2));
    return {year,
            month,
            day,
            static_cast<int>(ms / 3600000),
            static_cast<int>(ms / 60000 % 60),
            static_cast<int>(ms / 1000 % 60),
            static_cast<int>(ms % 1000)};
}

}  // namespace

std::string LogDateTime(TDateTime ADateTime, const std::string& AFormat) {
    const TDateParts d = DecodeDateTime(ADateTime);
    struct Token {
        const char* text;
        int value;
        const char* format;
    };
    // At each position the first match in table order wins, so yyyy is tried before yy; matching
    // is case-sensitive, mm is always the month and minutes are nn. At 0.5 days plus 42 ms,
    // "hh:nn:ss.zzz" gives "12:00:00.042".
    const Token tokens[] = {{"yyyy", d.year, "%04d"}, {"zzz", d.msec, "%03d"}, {"yy", d.year % 100, "%02d"},
                            {"mm", d.month, "%02d"},  {"dd", d.day, "%02d"},   {"hh", d.hour, "%02d"},
                            {"nn", d.minute, "%02d"}, {"ss", d.second, "%02d"}};
    std::string result;
    size_t i = 0;
    while (i < AFormat.size()) {
        bool matched = false;
        for (const Token& token : tokens) {
            const size_t length = std::char_traits<char>::length(token.text);
            if (AFormat.compare(i, length, token.text) == 0) {
                result += Format(token.format, token.value);
                i += length;
                matched = true;
                break;
            }
        }
        if (!matched) {
            // A character that starts no token, such as a lone y or m, is copied as it is.
            result += AFormat[i++];
        }
    }
    return result;
}

std::string CountTimeTickEx() {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Makes reading and replacing gLastTick one step for concurrent callers; the clock is read
    // before the lock is taken.
    std::lock_guard lock(gTickLock);
    const int64_t elapsed = now - gLastTick;
    gLastTick = now;
    return std::to_string(elapsed);
}

int MyStrLen(const char* text) {
    // Null counts as length 0.
    return text ? static_cast<int>(std::char_traits<char>::length(text)) : 0;
}

int MySAR(int AValue, uint8_t AShift) {
    if (AValue >= 0) {
        return AShift >= 31 ? 0 : AValue >> AShift;
    }
    // Division truncates towards zero: MySAR(-7, 1) gives -3, where an arithmetic shift gives -4.
    // Shifts of 31 or more give 0 for either sign, which also keeps 1 << AShift within int.
    return AShift >= 31 ? 0 : AValue / (1 << AShift);
}

std::string LastLoadErrorText() {
    // dlerror returns the pending text and clears it, so a second call with no failure in between
    // gives "unknown error".
    const char* text = dlerror();
    return text ? text : "unknown error";
}

void* MyLoadLibrary(const TPathFileName& APath, const TPathFileName& AFile, std::string& errorText) {
    // Clears any stale text so that a failure below reports this call's.
    dlerror();
    std::string target = AFile;
    if (!APath.empty()) {
        std::string folder = APath;
        if (folder.back() != '/') {
            folder += '/';
        }
        // The error_code form makes a failing existence check count as absent instead of throwing.
        std::error_code error;
        if (std::filesystem::exists(folder + AFile, error)) {
            // Otherwise the bare AFile goes to dlopen, which searches by the system's rules for a
            // name without a slash.
            target = folder + AFile;
        }
    }
    // RTLD_LOCAL keeps two copies of one library apart; every entry point is looked up per handle.
    // RTLD_NODELETE keeps the code mapped after the last handle is freed: the codec and SDL libraries
    // (and what they pull in: sound servers, X) keep global state and exit handlers that must not
    // outlive their code. Unloading still clears every binding, and loading again binds anew.
    void* handle = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // errorText is written only on failure; on success it keeps whatever the caller had.
    if (!handle) {
        errorText = LastLoadErrorText();
    }
    return handle;
}

void MyFreeLibrary(void* AHandle) {
    // A null handle is ignored; dlclose's result is not checked.
    if (AHandle) {
        dlclose(AHandle);
    }
}

void* FindExport(void* AHandle, const char* AName, std::string& errorText) {
    // Cleared first so that LastLoadErrorText below reports this lookup; a null handle skips dlsym
    // and reports "no library".
    dlerror();
    void* address = AHandle ? dlsym(AHandle, AName) : nullptr;
    if (!address) {
        errorText = AHandle ? LastLoadErrorText() : "no library";
    }
    return address;
}
