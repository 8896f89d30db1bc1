/*
 * Runs one update check per configured interval and decides whether its dialog should be shown.
 * CheckForUpdates takes a named mutex and returns false if it cannot. It then makes a hidden
 * message window and skips the rest when the next check is not yet due. Otherwise it waits out the
 * startup delay, asks the endpoint, and reads the answer's tagged values into an Answer map.
 * ApplyScheduleValues, Decide and FillDisplayData then update the configuration and fill
 * DisplayData. gKilled, gUniqueMutex, gUniqueWindow and gConfig are shared by all of these steps.
 */
#include "pollwick/CheckForUpdates.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/MessageEndpoint.h"
#include "platform/NamedObjects.h"
#include "platform/WindowsMessages.h"
#include "pollwick/Configuration.h"
#include "pollwick/DownloadFileName.h"
#include "pollwick/Downloader.h"
#include "pollwick/Winutils_pollwick.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_string.h"

namespace pollwick {

// Set by a close, end-session or quit message, or by the shutdown file; the startup wait and
// CheckForUpdates stop when they see it.
std::atomic<bool> gKilled{false};

namespace {

namespace fs = std::filesystem;
using winutils::DebugLog;
using winutils::kDebugGeneral;
using winutils::Trim;
using winutils::UpperCase;

// Turns day counts from the configuration into the seconds that std::time returns.
constexpr int64_t kSecondsPerDay = 86400;
// 250 ms times 240 rounds is 60 000 ms, so each minute of startup delay is 240 rounds.
constexpr int kRoundMs = 250;
constexpr int kRoundsPerMinute = 240;

// The run's named mutex and hidden window; kept until the process ends or DestroyUniqueWindow.
std::optional<platform::NamedMutex> gUniqueMutex;
std::optional<platform::MessageEndpoint> gUniqueWindow;

// A flag of the answer: missing or empty means yes, else exactly "Y" (trimmed, any case).
bool AnswerFlag(const std::string& value) {
    // Examples: "" gives true, " y " gives true, and "N" or "yes" give false.
    return value.empty() || UpperCase(Trim(value)) == "Y";
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The keys of the answer, in the order they are read.
constexpr const char* kAnswerKeys[] = {
    "ver", "ad",  "id",    "fc",   "h1",  "icnid", "nmc", "nmv", "vtc", "vtv", "bmc", "bmv",    "cbc",
    "cbv", "url", "urldl", "urle", "abc", "abw",   "abh", "abl", "abt", "dbc", "dbw", "dbh",    "dbl",
    "dbt", "mcw", "mchp",  "mch",  "mcl", "mct",   "fch", "fcw", "dms", "dc",  "san", "content"};

using Answer = std::map<std::string, std::string>;

// Every key of kAnswerKeys gets an entry, so the values.at calls below do not throw for these
// keys.
Answer ReadAnswer(const std::string& body) {
    Answer values;
    for (const char* key : kAnswerKeys) {
        values[key] = getTaggedValue(body, key);
    }
    return values;
}

// The save-as name: the answer's name reduced to a safe base name, else the product's installer name. A
// refused name still tells the file's type: its extension, when usable, replaces the installer name's,
// so that a package is opened as a package.
std::string SaveAsName(const std::string& san, const Configuration& cfg) {
    // With cfg.name "X", a refused name whose extension is ".msi" gives "XSetup.msi"; a refused
    // name with no usable extension gives "XSetup.exe".
    const std::string fallback = cfg.name + "Setup.exe";
    if (san.empty()) {
        return fallback;
    }
    if (auto safe = SafeServerFileName(san)) {
        return *safe;
    }
    const std::string ext = ServerFileExtension(san);
    const std::string name = ext.empty() ? fallback : cfg.name + "Setup" + ext;
    DebugLog(kDebugGeneral, "CheckForUpdates: Refused save-as name, using %s", name.c_str());
    return name;
}

// A value that does not parse keeps the configured one, but that value is still range-checked. For
// example, dms of 90 is out of 0..60 and becomes 3.
void ApplyScheduleValues(const Answer& values, Configuration& cfg) {
    if (const std::string& dms = values.at("dms"); !dms.empty()) {
        int32_t delay = 0;
        if (StrToIntStrict(Trim(dms), delay)) {
            cfg.delay_min_after_startup = delay;
        }
        if (cfg.delay_min_after_startup > 60 || cfg.delay_min_after_startup < 0) {
            cfg.delay_min_after_startup = 3;
        }
    }
    if (const std::string& dc = values.at("dc"); !dc.empty()) {
        int32_t days = 0;
        // Unlike dms, dc is parsed untrimmed: StrToIntStrict skips leading spaces and tabs, but
        // trailing whitespace fails the parse and keeps the old value.
        if (StrToIntStrict(dc, days)) {
            cfg.days_between_checks = days;
        }
        if (cfg.days_between_checks > 30 || cfg.days_between_checks < 0) {
            cfg.days_between_checks = 7;
        }
    }
}

// A new version wins over an ad: any offered version that differs from the running one forces ad
// to "N". That version is shown unless it is the ignored one and unless it was shown less than
// days_between_displays days ago. For example, with 2 days and last shown at 1000, it shows again
// once now passes 173800.
bool Decide(const Answer& values, DisplayData& data, Configuration& cfg, int64_t now) {
    bool show = false;
    std::string ad = values.at("ad");
    const std::string offered = UpperCase(data.offeredVersion);
    if (!offered.empty() && offered != UpperCase(cfg.version)) {
        ad = "N";
        if (offered != UpperCase(cfg.ignore_version)) {
            show = cfg.last_version_shown_time == 0 ||
                   now > cfg.days_between_displays * kSecondsPerDay + cfg.last_version_shown_time;
        }
    }
    // An ad is only possible when no other version is offered; adShown is set even when no_ads
    // suppresses the display.
    if (UpperCase(ad) == "Y") {
        data.adShown = true;
        show = !cfg.no_ads;
    } else if (show) {
        // Only a version offer records when and what was shown, so the display interval does not
        // apply to ads.
        cfg.last_version_shown_time = static_cast<int32_t>(now);
        cfg.last_version_shown = data.offeredVersion;
    }
    return show;
}

// Each position and size must lie between 0 and the given width or height, otherwise
// StrToIntInRange yields -1. The client size must lie in 100..1000.
void FillDisplayData(const Answer& v, DisplayData& data, const Configuration& cfg, int w, int h) {
    data.caption = v.at("fc");
    data.topMessage = v.at("h1");
    data.productName = v.at("nmc");
    data.versionText = winutils::ReplaceAll(v.at("vtc"), "##CURRVER##", cfg.version_txt);
    data.bottomMessage = v.at("bmc");
    data.checkBoxCaption = v.at("cbc");
    data.actionCaption = v.at("abc");
    data.dismissCaption = v.at("dbc");
    data.bottomMessageVisible = AnswerFlag(v.at("bmv"));
    data.checkBoxVisible = AnswerFlag(v.at("cbv"));
    data.productNameVisible = AnswerFlag(v.at("nmv"));
    data.versionTextVisible = AnswerFlag(v.at("vtv"));
    data.targetUrl = v.at("url");
    data.downloadInWindow = AnswerFlag(v.at("urldl"));
    data.fallbackUrl = v.at("urle");
    data.iconIndex = StrToIntInRange(v.at("icnid"), 0, 100);
    data.actionWidth = StrToIntInRange(v.at("abw"), 0, w);
    data.actionHeight = StrToIntInRange(v.at("abh"), 0, h);
    data.actionTop = StrToIntInRange(v.at("abt"), 0, h);
    data.actionLeft = StrToIntInRange(v.at("abl"), 0, w);
    data.dismissWidth = StrToIntInRange(v.at("dbw"), 0, w);
    data.dismissHeight = StrToIntInRange(v.at("dbh"), 0, h);
    data.dismissTop = StrToIntInRange(v.at("dbt"), 0, h);
    data.dismissLeft = StrToIntInRange(v.at("dbl"), 0, w);
    data.descriptionWidth = StrToIntInRange(v.at("mcw"), 0, w);
    data.descriptionHeight = StrToIntInRange(v.at("mch"), 0, h);
    data.descriptionHeightDownloading = StrToIntInRange(v.at("mchp"), 0, h);
    data.descriptionTop = StrToIntInRange(v.at("mct"), 0, h);
    data.descriptionLeft = StrToIntInRange(v.at("mcl"), 0, w);
    data.clientHeight = StrToIntInRange(v.at("fch"), 100, 1000);
    data.clientWidth = StrToIntInRange(v.at("fcw"), 100, 1000);
}

// If creation fails, the check goes on without message handling and DispatchWindowMessages does
// nothing.
void CreateUniqueWindow() {
    std::error_code error;
    gUniqueWindow = platform::MessageEndpoint::Create(UniqueWindowClass(), error);
    if (!gUniqueWindow) {
        DebugLog(kDebugGeneral, "CheckForUpdates: EXCEPTION creating unique window (%s)",
                 error.message().c_str());
    }
}

// Hands the hidden window the messages that arrived since the last round.
void DispatchWindowMessages() {
    if (!gUniqueWindow) {
        return;
    }
    for (const platform::WindowMessage& m : gUniqueWindow->ReadPending()) {
        UniqueWindowProc(m.message, m.wParam, m.lParam);
        if (!gUniqueWindow) {
            break;  // a close destroyed the window
        }
    }
}

// Each round first looks for the shutdown file, then handles messages, then sleeps. For example, 3
// minutes gives 720 rounds, about three minutes plus the time spent handling messages. An error
// from fs::exists counts as no file.
void WaitStartupDelay(const fs::path& programFolder, int32_t minutes) {
    const fs::path shutdownFile = programFolder / "shutdown";
    const int64_t rounds = static_cast<int64_t>(minutes) * kRoundsPerMinute;
    for (int64_t round = 0; round < rounds && !gKilled.load(); ++round) {
        std::error_code ec;
        if (fs::exists(shutdownFile, ec)) {
            DebugLog(kDebugGeneral, "CheckForUpdates: Killfile found!");
            gKilled.store(true);
            break;
        }
        DispatchWindowMessages();
        if (gKilled.load()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRoundMs));
    }
}

// Asks the endpoint; the answer's body when the request gave a 200 with content.
std::optional<std::string> RequestAnswer(const std::string& url) {
    Downloader downloader(0, false, nullptr, nullptr, gConfig->ToDownloadSettings());
    DownloadRequest request;
    request.url = url;
    request.rangeEnd = 0;
    request.rangeStart = 0;
    const DownloadResult result = downloader.get(request);
    // A failed transfer, a status other than 200 and an empty body all count as no answer.
    if (!result.ok || downloader.statusCode != 200 || downloader.content.empty()) {
        DebugLog(kDebugGeneral, "CheckForUpdates: Request failed (status %d) %s", downloader.statusCode,
                 result.error.c_str());
        return std::nullopt;
    }
    return std::move(downloader.content);
}

}  // namespace

// For key "ver" the value sits between "~ver^" and "^ver~".
std::string getTaggedValue(const std::string& answer, const std::string& key) {
    return copyStringBetween(answer, "~" + key + "^", "^" + key + "~");
}

// Only optional leading spaces or tabs, one sign, then digits up to the end are accepted. " -5"
// gives -5 and "+7" gives 7. "12a", "- 5", "--5" and "3000000000" (outside int32) return false and
// leave value unchanged.
bool StrToIntStrict(const std::string& text, int32_t& value) {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    bool negative = false;
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    // Requiring a digit here keeps from_chars from seeing a second sign, so magnitude is never
    // negative.
    if (begin == end || !std::isdigit(static_cast<unsigned char>(*begin))) {
        return false;
    }
    int64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(begin, end, magnitude);
    if (error != std::errc() || stop != end) {
        return false;
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(signedValue);
    return true;
}

int StrToIntInRange(const std::string& text, int lo, int hi) {
    int32_t value = 0;
    // -1 covers both unparsable and out-of-range text; the callers here use ranges starting at 0
    // or 100, so -1 never collides with a valid value.
    if (!StrToIntStrict(Trim(text), value) || value < lo || value > hi) {
        return -1;
    }
    return value;
}

std::string PercentEncode(const std::string& value) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Letters, digits and "-._~" pass through; every other byte becomes %XX in upper-case hex,
        // for example "a b" becomes "a%20b".
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::string BuildCheckUrl() {
    const Configuration& cfg = *gConfig;
    std::string url = cfg.url + "?app=" + PercentEncode(cfg.id) + "&v=" + PercentEncode(cfg.version) +
                      "&l=" + PercentEncode(cfg.language);
    // The affiliate parameter is added only when one is configured.
    if (!cfg.aff.empty()) {
        url += "&aid=" + PercentEncode(cfg.aff);
    }
    // The install id and time are added unencoded, since std::to_string yields only digits and a
    // possible minus sign.
    url += "&id=" + std::to_string(cfg.install_id) + "&it=" + std::to_string(cfg.install_time);
    return url;
}

// Both names derive from the product name, so each product has its own window class and mutex.
std::string UniqueWindowClass() {
    return gConfig->name + "Pollwick";
}

std::string UniqueMutexName() {
    return gConfig->name + "PollwickMutex";
}

// wParam and lParam are ignored; only the message kind matters.
void UniqueWindowProc(uint32_t message, uint64_t, int64_t) {
    if (message == platform::WM_CLOSE || message == platform::WM_QUERYENDSESSION ||
        message == platform::WM_QUIT) {
        gKilled.store(true);
    }
    // The default handling of a close destroys the window.
    if (message == platform::WM_CLOSE) {
        gUniqueWindow.reset();
    }
}

// Releases the window first, then the mutex that marks the running check.
void DestroyUniqueWindow() {
    gUniqueWindow.reset();
    gUniqueMutex.reset();
}

// maxWidth and maxHeight bound the dialog's button and text positions read from the answer.
bool CheckForUpdates(const fs::path& programFolder, DisplayData& data, int maxWidth, int maxHeight) {
    Configuration& cfg = *gConfig;
    DebugLog(kDebugGeneral, "CheckForUpdates: BEGIN");
    std::error_code error;
    gUniqueMutex = platform::NamedMutex::Create(UniqueMutexName(), error);
    // Returns without saving state, because without the mutex no state of this run is written.
    if (!gUniqueMutex) {
        DebugLog(kDebugGeneral, "CheckForUpdates: Could not create mutex, EXIT");
        return false;
    }
    CreateUniqueWindow();

    const int64_t now = Now();
    // For example, with 7 days and a last check at 1000, no request is made until now reaches
    // 605800; state is still saved.
    if (now < cfg.days_between_checks * kSecondsPerDay + cfg.last_check_time) {
        DebugLog(kDebugGeneral, "CheckForUpdates: Not time for check yet");
        cfg.savePersistentState();
        return false;
    }
    if (cfg.delay_min_after_startup > 0) {
        WaitStartupDelay(programFolder, cfg.delay_min_after_startup);
    }
    // A killed run returns before recording a check time, so the next run checks again.
    if (gKilled.load()) {
        DebugLog(kDebugGeneral, "CheckForUpdates: Killed, returning false");
        return false;
    }

    // The time taken before the delay is recorded, and it is recorded even if the request below
    // fails.
    cfg.last_check_time = static_cast<int32_t>(now);
    const std::string url = BuildCheckUrl();
    // Cleared so that a failed or empty answer leaves no version from an earlier call.
    data.offeredVersion.clear();
    bool show = false;
    if (const auto body = RequestAnswer(url)) {
        DebugHexDump(kDebugGeneral, body->data(), body->size());
        // The answer is used only when its "data" tag reads Y; otherwise nothing is shown, though
        // the check time is saved.
        if (UpperCase(Trim(getTaggedValue(*body, "data"))) == "Y") {
            const Answer values = ReadAnswer(*body);
            data.offeredVersion = values.at("ver");
            data.saveAsFileName = SaveAsName(values.at("san"), cfg);
            data.content = values.at("content");
            ApplyScheduleValues(values, cfg);
            show = Decide(values, data, cfg, now);
            if (show) {
                FillDisplayData(values, data, cfg, maxWidth, maxHeight);
            }
        }
    }
    cfg.savePersistentState();
    DebugLog(kDebugGeneral, "CheckForUpdates: END - display? %s", show ? "yes" : "no");
    return show;
}

}  // namespace pollwick
