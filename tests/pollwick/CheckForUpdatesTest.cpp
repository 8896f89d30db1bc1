// The update check in this process against the local server: the answer parser, the numbers, the
// decision, the request and the stop signals of the start-up delay.
#include "pollwick/CheckForUpdates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/MessageEndpoint.h"
#include "platform/WindowsMessages.h"
#include "tests/pollwick/UpdateCheckTestSupport.h"

namespace pollwick {
namespace {

using testing::BodyScript;
using testing::PollwickHome;
using testing::TaggedAnswer;
using testing::UpdatesCfg;

// --- the tagged answer --------------------------------------------------------------------------------

struct TaggedCase {
    // Shown in place of the whole case whenever gtest prints the parameter, so the one-megabyte
    // "huge value" answer is never written to the output.
    const char* what;
    std::string answer;
    const char* key;
    std::string expected;
};

// gtest finds this overload by argument-dependent lookup, because it sits in TaggedCase's
// namespace, and uses it to describe a parameter.
void PrintTo(const TaggedCase& c, std::ostream* os) {
    *os << c.what;
}

class TaggedValue : public ::testing::TestWithParam<TaggedCase> {};

// The cases pin down the parser: it returns the text between "~key^" and "^key~", and an empty
// string when either marker is missing. For example, "~ver^2.0" has no "^ver~", so "ver" gives "".
TEST_P(TaggedValue, ReadsTheValueBetweenTheKeysMarkers) {
    EXPECT_EQ(getTaggedValue(GetParam().answer, GetParam().key), GetParam().expected) << GetParam().what;
}

// Each of the three names is a prefix of another, and url is placed last. A search that matched
// only "~url" would stop inside urldl, so the whole "~url^" marker must match.
const std::string kUrlKeys = "~urldl^N^urldl~~urle^http://fallback/^urle~~url^http://target/^url~";

// Key matching is case-sensitive and the first occurrence wins. Control bytes and line breaks
// inside a value are returned unchanged. With an empty key, the markers become "~^" and "^~", and
// the value between them is empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, TaggedValue,
    ::testing::Values(
        TaggedCase{"plain", "~data^Y^data~", "data", "Y"},
        TaggedCase{"text around and between", "junk~ver^2.0^ver~more~fc^Caption^fc~tail", "fc", "Caption"},
        TaggedCase{"missing key", "~ver^2.0^ver~", "fc", ""},
        TaggedCase{"start marker without end", "~ver^2.0", "ver", ""},
        TaggedCase{"end marker without start", "2.0^ver~", "ver", ""},
        TaggedCase{"empty value", "~san^^san~", "san", ""},
        TaggedCase{"keys are case-sensitive", "~VER^2.0^VER~", "ver", ""},
        TaggedCase{"url among urldl and urle", kUrlKeys, "url", "http://target/"},
        TaggedCase{"urldl among url and urle", kUrlKeys, "urldl", "N"},
        TaggedCase{"urle among url and urldl", kUrlKeys, "urle", "http://fallback/"},
        TaggedCase{"mch beside mchp", "~mchp^40^mchp~~mch^60^mch~", "mch", "60"},
        TaggedCase{"mchp beside mch", "~mch^60^mch~~mchp^40^mchp~", "mchp", "40"},
        TaggedCase{"first occurrence wins", "~ver^1^ver~~ver^2^ver~", "ver", "1"},
        TaggedCase{"multi-line value kept whole", "~content^line 1\r\nline 2^content~", "content",
                   "line 1\r\nline 2"},
        TaggedCase{"control characters kept for the caller", "~fc^a\x01\x1b[2Jb^fc~", "fc", "a\x01\x1b[2Jb"},
        TaggedCase{"huge value", "~h1^" + std::string(1 << 20, 'x') + "^h1~", "h1",
                   std::string(1 << 20, 'x')},
        TaggedCase{"markers only", "~^^~", "", ""}));

// --- numbers ------------------------------------------------------------------------------------------

struct RangeCase {
    // text is parsed against the inclusive bounds lo..hi. expected is -1 for every refusal; for
    // example, "598" in 0..598 gives 598, while "99" in 100..1000 gives -1.
    const char* text;
    int lo;
    int hi;
    int expected;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << "[" << c.text << "] in " << c.lo << ".." << c.hi;
}

class InRange : public ::testing::TestWithParam<RangeCase> {};

// Blanks are allowed on both sides, and so is a leading plus sign. Trailing characters, hex,
// decimals, a lone sign, a minus sign and an overflow all give -1, as do values outside the
// bounds.
TEST_P(InRange, GivesTheNumberOrMinusOne) {
    const RangeCase& c = GetParam();
    EXPECT_EQ(StrToIntInRange(c.text, c.lo, c.hi), c.expected) << "[" << c.text << "]";
}

INSTANTIATE_TEST_SUITE_P(Numbers, InRange,
                         ::testing::Values(RangeCase{"3", 0, 100, 3}, RangeCase{" 3 ", 0, 100, 3},
                                           RangeCase{"700", 0, 598, -1}, RangeCase{"598", 0, 598, 598},
                                           RangeCase{"0", 0, 304, 0}, RangeCase{"99", 100, 1000, -1},
                                           RangeCase{"1000", 100, 1000, 1000}, RangeCase{"", 0, 100, -1},
                                           RangeCase{"abc", 0, 100, -1}, RangeCase{"5x", 0, 100, -1},
                                           RangeCase{"+5", 0, 100, 5}, RangeCase{"-5", 0, 100, -1},
                                           RangeCase{"0x10", 0, 100, -1}, RangeCase{"1 2", 0, 100, -1},
                                           RangeCase{"99999999999999999999", 0, 100, -1},
                                           RangeCase{"-", 0, 100, -1}, RangeCase{"3.5", 0, 100, -1}));

// This parser is stricter than StrToIntInRange: it allows leading blanks and a sign but refuses a
// trailing blank. It covers the full int32 range, so 2147483648, one above INT32_MAX, fails while
// -2147483648 succeeds.
TEST(StrictInteger, LeadingBlanksAndSignOnly) {
    int32_t value = 0;
    EXPECT_TRUE(StrToIntStrict("  -12", value));
    EXPECT_EQ(value, -12);
    EXPECT_FALSE(StrToIntStrict("5 ", value));
    EXPECT_FALSE(StrToIntStrict("2147483648", value));
    EXPECT_TRUE(StrToIntStrict("-2147483648", value));
    EXPECT_EQ(value, INT32_MIN);
}

// Letters, digits and "-._~" pass through. Every other byte becomes "%" plus two uppercase hex
// digits, so a two-byte sequence turns into two escapes.
TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(PercentEncode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(PercentEncode("a b&c=d?e#f/g"), "a%20b%26c%3Dd%3Fe%23f%2Fg");
    EXPECT_EQ(PercentEncode("\xc3\xa9"), "%C3%A9");
}

// --- the whole check against the local server ---------------------------------------------------------

int64_t Now() {
    // Seconds since the epoch as int64_t, in the same unit as the times kept in the state file.
    return static_cast<int64_t>(std::time(nullptr));
}

// Each test has its own PollwickHome, which holds the program and state folders, and its own local
// HTTP server. start must come before check, because check reads the URL that start writes into
// updates.cfg.
class CheckTest : public ::testing::Test {
protected:
    // Starts the server with answer at "/check" and loads the configuration; state is the state file's
    // text before the run (delay 0 unless the text sets it).
    Configuration& start(const std::string& answer, const std::string& state = "",
                         UpdatesCfg cfg = UpdatesCfg()) {
        // The script serves the given body for every request to "/check".
        server_ =
            std::make_unique<testsupport::HttpServer>(testing::ScriptOptions(BodyScript("/check", answer)));
        // Without this URL the check would not reach the local server.
        cfg.url = server_->Url("/check");
        home_.writeUpdatesCfg(cfg);
        // This line is appended after the caller's state text, so a delay set there comes first
        // and wins. Otherwise the loaded delay falls back to 0, and check does not wait.
        home_.writeState(state + "delay_min_after_startup=0\n");  // the first line of a key wins
        return home_.loadConfiguration();
    }

    // Runs the whole check against the fixture's program folder and fills data_. The result is
    // true only when something is to be shown.
    bool check() { return CheckForUpdates(home_.programFolder(), data_, 598, 304); }
    // Counting requests separates "not asked" from "asked but shown nothing".
    size_t requests() const { return server_->RequestsFor("/check").size(); }

    PollwickHome home_;
    std::unique_ptr<testsupport::HttpServer> server_;
    DisplayData data_;
};

// Keys come in a fixed order: app, v, l, aid, id, it. Each value is percent-encoded, so "foo
// app&x=1" becomes "foo%20app%26x%3D1" and cannot add a key of its own. id and it come from
// install_id and install_time in the state file.
TEST_F(CheckTest, RequestCarriesEveryQueryKeyEncodedAndTheUserAgent) {
    UpdatesCfg cfg;
    cfg.id = "foo app&x=1";
    cfg.version = "1.0 beta";
    cfg.language = "pt-BR";
    cfg.aff = "partner/7";
    Configuration& c = start("", "install_id=-42\ninstall_time=1700000000\n", cfg);
    check();
    const auto log = server_->RequestsFor("/check");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target,
              "/check?app=foo%20app%26x%3D1&v=1.0%20beta&l=pt-BR&aid=partner%2F7&id=-42&it=1700000000");
    EXPECT_EQ(log[0].Header("user-agent"), c.Preferences.UserAgent);
    EXPECT_EQ(c.Preferences.UserAgent, "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; Trident/4.0)");
}

// An empty affiliate leaves out "aid=" altogether rather than sending it with no value.
TEST_F(CheckTest, EmptyAffiliateLeavesOutItsKey) {
    start("");
    check();
    const auto log = server_->RequestsFor("/check");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target.find("aid="), std::string::npos);
}

// The answer mixes accepted and refused values. " y " for data is trimmed and accepted in either
// case. "abw" 700 is refused as above its bound, like "700" in 0..598, and "fch" 99 is refused as
// below its bound, like "99" in 100..1000. "icnid" " 3 " is trimmed to 3.
TEST_F(CheckTest, NewVersionIsShownWithTheAnswersTexts) {
    Configuration& c = start(TaggedAnswer({{"data", " y "},
                                           {"ver", "2.0"},
                                           {"fc", "New Foo!"},
                                           {"h1", "<b>Update</b>"},
                                           {"vtc", "You have ##CURRVER##; ##CURRVER## is old"},
                                           {"cbv", "n"},
                                           {"urldl", " y"},
                                           {"abw", "700"},
                                           {"fch", "99"},
                                           {"fcw", "640"},
                                           {"icnid", " 3 "},
                                           {"mch", "-1"},
                                           {"content", "one\ntwo"}}));
    const int64_t before = Now();
    ASSERT_TRUE(check());
    EXPECT_EQ(data_.offeredVersion, "2.0");
    EXPECT_EQ(data_.caption, "New Foo!");
    EXPECT_EQ(data_.topMessage, "<b>Update</b>");
    // Every occurrence of ##CURRVER## is replaced, not just the first.
    EXPECT_EQ(data_.versionText, "You have 1.0 (build 7); 1.0 (build 7) is old");
    EXPECT_FALSE(data_.checkBoxVisible);
    // A key missing from the answer turns a visibility flag on, while "n" for cbv turns it off.
    EXPECT_TRUE(data_.bottomMessageVisible);  // missing key: visible
    EXPECT_TRUE(data_.downloadInWindow);
    EXPECT_EQ(data_.actionWidth, -1);
    EXPECT_EQ(data_.clientHeight, -1);
    EXPECT_EQ(data_.clientWidth, 640);
    EXPECT_EQ(data_.iconIndex, 3);
    EXPECT_EQ(data_.descriptionHeight, -1);
    EXPECT_NE(data_.content.find("one"), std::string::npos);
    EXPECT_NE(data_.content.find("two"), std::string::npos);
    // Without a "san" key, the save-as name falls back to the product's installer name.
    EXPECT_EQ(data_.saveAsFileName, "FooSetup.exe");
    EXPECT_FALSE(data_.adShown);
    // Showing a new version stamps both the time and the version in the live configuration.
    EXPECT_GE(c.last_version_shown_time, before);
    EXPECT_EQ(c.last_version_shown, "2.0");

    // The state file records the check and the shown version.
    home_.loadConfiguration();
    // This reads the state file back, proving that the run saved the check time and the shown
    // version to disk rather than only in memory.
    EXPECT_GE(gConfig->last_check_time, before);
    EXPECT_EQ(gConfig->last_version_shown, "2.0");
}

// shown is the expected result of check(), and adShown the expected flag. These can differ: an ad
// refused by no_ads leaves adShown true with nothing shown.
struct DecisionCase {
    const char* what;
    std::string answer;
    std::string state;
    bool shown;
    bool adShown;
};

void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.what;
}

class Decision : public CheckTest, public ::testing::WithParamInterface<DecisionCase> {};

// Each case makes exactly one request, so every decision is made after the answer arrives, never
// from the state alone.
TEST_P(Decision, ShowsOnlyWhatIsDue) {
    const DecisionCase& c = GetParam();
    start(c.answer, c.state);
    EXPECT_EQ(check(), c.shown) << c.what;
    EXPECT_EQ(data_.adShown, c.adShown) << c.what;
    EXPECT_EQ(requests(), 1u);
    if (!c.shown) {
        // A check that declines leaves the display data empty, not filled in part.
        EXPECT_TRUE(data_.caption.empty()) << "nothing filled when not shown: " << c.what;
    }
}

// Computed once at static initialisation. An hour ago is still inside a three-day display
// interval.
const std::string kRecent = std::to_string(Now() - 3600);

// Comparisons with both the ignored version and the installed version ignore case. An interval of
// 0 days makes a version shown 5 seconds ago due again. When a newer version is offered, the ad
// flag is dropped, so no_ads cannot block the update.
INSTANTIATE_TEST_SUITE_P(
    Answers, Decision,
    ::testing::Values(
        DecisionCase{"data missing", TaggedAnswer({{"ver", "2.0"}, {"fc", "x"}}), "", false, false},
        DecisionCase{"data N", TaggedAnswer({{"data", "N"}, {"ver", "2.0"}}), "", false, false},
        DecisionCase{"ignored version in another case", TaggedAnswer({{"data", "Y"}, {"ver", "2.0-BETA"}}),
                     "ignore_version=2.0-beta\n", false, false},
        DecisionCase{"same version, no ad", TaggedAnswer({{"data", "Y"}, {"ver", "1.0b"}, {"fc", "x"}}), "",
                     false, false},
        DecisionCase{"installed version in another case", TaggedAnswer({{"data", "Y"}, {"ver", "1.0B"}}), "",
                     false, false},
        DecisionCase{"shown within the display interval",
                     TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}, {"fc", "x"}}),
                     "last_version_shown_time=" + kRecent + "\ndays_between_displays=3\n", false, false},
        DecisionCase{"display interval 0 after a second", TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}}),
                     "last_version_shown_time=" + std::to_string(Now() - 5) + "\ndays_between_displays=0\n",
                     true, false},
        DecisionCase{"ad with the installed version",
                     TaggedAnswer({{"data", "Y"}, {"ver", "1.0b"}, {"ad", "y"}}), "", true, true},
        DecisionCase{"ad without a version", TaggedAnswer({{"data", "Y"}, {"ad", "Y"}}), "", true, true},
        DecisionCase{"ad refused by no_ads", TaggedAnswer({{"data", "Y"}, {"ad", "Y"}}), "no_ads=Y\n", false,
                     true},
        DecisionCase{"ad flag of a newer version is dropped",
                     TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}, {"ad", "Y"}}), "no_ads=Y\n", true, false}));

// An ad offered with the installed version is shown, but it is not a version display. The stored
// time and version stay as they were.
TEST_F(CheckTest, AdLeavesTheShownVersionTimeAlone) {
    Configuration& c = start(TaggedAnswer({{"data", "Y"}, {"ver", "1.0b"}, {"ad", "Y"}}),
                             "last_version_shown_time=12345\nlast_version_shown=0.9\n");
    ASSERT_TRUE(check());
    EXPECT_EQ(c.last_version_shown_time, 12345);
    EXPECT_EQ(c.last_version_shown, "0.9");
}

// dms and dc are the raw answer texts. The expected values are read back from the saved state
// file.
struct ScheduleCase {
    const char* dms;
    const char* dc;
    int expectedDelay;
    int expectedDays;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) {
    *os << "dms [" << c.dms << "] dc [" << c.dc << "]";
}

class ScheduleValues : public CheckTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleValues, AreReadClampedAndSaved) {
    const ScheduleCase& c = GetParam();
    // days_between_checks starts at 2, so a refused "dc" shows up as the 2 that was kept.
    start(TaggedAnswer({{"data", "Y"}, {"dms", c.dms}, {"dc", c.dc}}), "days_between_checks=2\n");
    check();
    home_.loadConfiguration();
    EXPECT_EQ(gConfig->delay_min_after_startup, c.expectedDelay) << "dms [" << c.dms << "]";
    EXPECT_EQ(gConfig->days_between_checks, c.expectedDays) << "dc [" << c.dc << "]";
}

// The two keys are parsed differently. "5 " is accepted for dms but refused for dc, while leading
// blanks pass for both. Out-of-range numbers (61, 45, -1) reset the values to 3 and 7. Text that
// is not a number ("x" or empty) leaves the stored values alone: the delay stays 0 from start, and
// the days stay 2.
INSTANTIATE_TEST_SUITE_P(Answers, ScheduleValues,
                         ::testing::Values(ScheduleCase{"5", "5", 5, 5}, ScheduleCase{"5 ", "5 ", 5, 2},
                                           ScheduleCase{" 7", " 9", 7, 9}, ScheduleCase{"61", "45", 3, 7},
                                           ScheduleCase{"-1", "-1", 3, 7}, ScheduleCase{"x", "x", 0, 2},
                                           ScheduleCase{"", "", 0, 2}, ScheduleCase{"60", "0", 60, 0}));

struct SaveAsCase {
    std::string san;
    std::string expected;
};

// A long name is reported by its length, and control bytes print as '?', so the parameter report
// stays short and on one line.
void PrintTo(const SaveAsCase& c, std::ostream* os) {
    if (c.san.size() > 64) {
        *os << c.san.size() << " bytes";  // a long name would make a long test name
        return;
    }
    for (const char ch : c.san) {
        *os << (static_cast<unsigned char>(ch) < 0x20 ? '?' : ch);
    }
}

class SaveAsName : public CheckTest, public ::testing::WithParamInterface<SaveAsCase> {};

// Only the last path part is kept. An empty name, "..", or a name starting with a dot falls back
// to the installer name.
TEST_P(SaveAsName, IsASafeBaseNameOrTheProductsInstaller) {
    start(TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}, {"san", GetParam().san}}));
    ASSERT_TRUE(check());
    EXPECT_EQ(data_.saveAsFileName, GetParam().expected) << "[" << GetParam().san << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SaveAsName,
    ::testing::Values(SaveAsCase{"", "FooSetup.exe"}, SaveAsCase{"New.run", "New.run"},
                      SaveAsCase{"../../../etc/evil.sh", "evil.sh"}, SaveAsCase{"/usr/bin/x.bin", "x.bin"},
                      SaveAsCase{"..", "FooSetup.exe"}, SaveAsCase{".hidden", "FooSetup.exe"},
                      // A refused name keeps its type when its extension is usable.
                      SaveAsCase{"a\nb.sh", "FooSetup.sh"}, SaveAsCase{"file.ex e", "FooSetup.exe"},
                      SaveAsCase{std::string(300, 'n') + ".run", "FooSetup.run"},
                      SaveAsCase{std::string(300, 'n') + ".deb", "FooSetup.deb"},
                      SaveAsCase{std::string(5000, 'n') + ".run", "FooSetup.run"},
                      SaveAsCase{std::string(300, 'n'), "FooSetup.exe"},
                      SaveAsCase{std::string(300, 'n') + ".a\x01", "FooSetup.exe"},
                      SaveAsCase{std::string(300, 'n') + ".toolongext", "FooSetup.exe"},
                      SaveAsCase{"dir.deb/\x01x", "FooSetup.exe"}));

// The check still succeeds, because data is Y and ver differs from the installed version.
TEST_F(CheckTest, HostileAnswerNeverCrashesNorWritesStrayLines) {
    std::string huge(512 << 10, 'A');  // large, yet within the answer's limit
    Configuration& c = start(TaggedAnswer({{"data", "Y"},
                                           {"ver", "2.0\nignore_version=2.0\r\x01"},
                                           {"fc", huge},
                                           {"content", std::string(20000, '\n')},
                                           {"icnid", "99999999999999999999"},
                                           {"abw", "-2147483649"},
                                           {"url", "file:///etc/passwd"},
                                           {"urle", "javascript:alert(1)"}}));
    ASSERT_TRUE(check());
    // The caption is kept at its full size; nothing cuts it.
    EXPECT_EQ(data_.caption.size(), huge.size());
    // Numbers that overflow int32 in either direction are refused as -1 rather than wrapped.
    EXPECT_EQ(data_.iconIndex, -1);
    EXPECT_EQ(data_.actionWidth, -1);
    (void)c;
    // The stored version text holds no line break that could forge another key of the state file.
    const std::string state = testsupport::ReadFile(home_.stateFile());
    EXPECT_EQ(state.find("\nignore_version=2.0"), std::string::npos) << state;
    home_.loadConfiguration();
    // The line break in ver was not turned into an ignore_version key in the state file.
    EXPECT_TRUE(gConfig->ignore_version.empty());
}

// No body has both markers of "data", so none is accepted. Each body gets its own home and server,
// since the fixture holds only one pair per test.
TEST_F(CheckTest, TruncatedOrFailedAnswersShowNothingAndStillSaveTheCheck) {
    for (const std::string& body :
         {std::string("~data^Y^da"), std::string("~data^Y"), std::string("\0\0", 2)}) {
        PollwickHome home;
        testsupport::HttpServer server(testing::ScriptOptions(BodyScript("/check", body)));
        UpdatesCfg cfg;
        cfg.url = server.Url("/check");
        home.writeUpdatesCfg(cfg);
        home.writeState("delay_min_after_startup=0\n");
        home.loadConfiguration();
        DisplayData data;
        const int64_t before = Now();
        EXPECT_FALSE(CheckForUpdates(home.programFolder(), data, 598, 304));
        EXPECT_TRUE(data.offeredVersion.empty());
        home.loadConfiguration();
        // The check time is saved even on failure, so the next run waits the usual interval before
        // asking again.
        EXPECT_GE(gConfig->last_check_time, before);
    }
}

TEST_F(CheckTest, ServerErrorShowsNothingAndSavesTheCheck) {
    // The script answers the request to "/check" with HTTP status 500.
    server_ = std::make_unique<testsupport::HttpServer>(
        testing::ScriptOptions(R"({"/check": {"statuses": [500]}})"));
    UpdatesCfg cfg;
    cfg.url = server_->Url("/check");
    home_.writeUpdatesCfg(cfg);
    home_.writeState("delay_min_after_startup=0\n");
    home_.loadConfiguration();
    const int64_t before = Now();
    EXPECT_FALSE(check());
    home_.loadConfiguration();
    EXPECT_GE(gConfig->last_check_time, before);
}

// Sixty seconds after the last check, with a one-day interval, the check is not due. It returns
// before any request.
TEST_F(CheckTest, CheckNotDueAsksNothing) {
    start(TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}}),
          "last_check_time=" + std::to_string(Now() - 60) + "\ndays_between_checks=1\n");
    EXPECT_FALSE(check());
    EXPECT_EQ(requests(), 0u);
}

// With 0 days, a check made this very second does not hold off the next one.
TEST_F(CheckTest, ZeroDaysBetweenChecksAsksEveryTime) {
    start("", "last_check_time=" + std::to_string(Now()) + "\ndays_between_checks=0\n");
    check();
    EXPECT_EQ(requests(), 1u);
}

TEST_F(CheckTest, ShutdownFileDuringTheDelayEndsWithoutRequestOrSaving) {
    // The delay of 2 comes before start's appended 0, so the run really waits and can see the
    // shutdown file.
    start(TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}}), "delay_min_after_startup=2\n");
    const std::string before = testsupport::ReadFile(home_.stateFile());
    testsupport::WriteFile(home_.programFolder() / "shutdown", "");
    EXPECT_FALSE(check());
    EXPECT_TRUE(gKilled.load());
    EXPECT_EQ(requests(), 0u);
    // The state file is byte-for-byte unchanged, not even last_check_time is written, because the
    // run stops before the request.
    EXPECT_EQ(testsupport::ReadFile(home_.stateFile()), before);
}

TEST_F(CheckTest, CloseMessageToTheHiddenWindowDuringTheDelayEndsWithoutRequestOrSaving) {
    start(TaggedAnswer({{"data", "Y"}, {"ver", "2.0"}}), "delay_min_after_startup=1\n");
    const std::string before = testsupport::ReadFile(home_.stateFile());
    std::atomic<bool> posted{false};
    // The thread polls for the hidden window for up to 200 × 50 ms, or 10 s, while check() blocks
    // this thread in its one-minute delay. It stops as soon as a post succeeds.
    std::thread closer([&] {
        for (int i = 0; i < 200 && !posted.load(); ++i) {
            if (auto window = platform::FindWindow("FooPollwick")) {
                posted.store(platform::PostMessageTo(*window, platform::WM_CLOSE, 0, 0));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    });
    const bool shown = check();
    // Joined before the asserts, so posted holds its final value.
    closer.join();
    ASSERT_TRUE(posted.load());
    EXPECT_FALSE(shown);
    EXPECT_TRUE(gKilled.load());
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(testsupport::ReadFile(home_.stateFile()), before);
    // The close destroyed the hidden window.
    EXPECT_FALSE(platform::FindWindow("FooPollwick").has_value());
}

TEST_F(CheckTest, OtherMessagesToTheHiddenWindowDoNotStopTheRun) {
    start("", "");
    // UniqueWindowProc is called directly, with no window involved. A user message does not stop
    // the run.
    UniqueWindowProc(platform::WM_USER + 5, 0, 0);
    EXPECT_FALSE(gKilled.load());
    for (const uint32_t message : {platform::WM_QUERYENDSESSION, platform::WM_QUIT}) {
        // gKilled is reset before each message, so each one is shown to set it on its own.
        gKilled.store(false);
        UniqueWindowProc(message, 0, 0);
        EXPECT_TRUE(gKilled.load());
    }
}

}  // namespace
}  // namespace pollwick
