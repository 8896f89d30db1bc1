/*
 * Tests the option parser that reads command-line words against a table of option rows. Each row
 * writes a converted value into a global, writes into a caller context at a stored offset, or
 * calls a handler function. The table-driven functions return -22 on failure, or throw
 * EOptionError for failed conversions and offset rows without a context, and leave their message
 * in the shared GOptionError text. The second fixture checks the option holder's own parse, which
 * only collects rows into global and per-file groups and routes unknown names to FFmpeg
 * dictionaries; nothing is stored until parse_optgroup applies a group. Each SetUp resets the
 * globals, the error text and, in the first fixture, saves the logger state that TearDown
 * restores.
 */
#include "engine/tools/FFOptionParser.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/TestEnv.h"

namespace {

// The caller's context that offset and per-stream rows write into.
struct TToolContext {
    // Starts at -1 so a test can tell that nothing wrote it. The "loop" row is an offset row
    // marked per-file, so it needs a context and, under parse_optgroup, a per-file group.
    int32_t Loop = -1;
    std::string Title;
    // One entry per "-codec" word, each keeping the text after the option name's first colon as
    // its specifier.
    std::vector<TSpecifierOpt> Codecs;
};

// The -1 sentinels (and the empty name) show which rows a parse wrote, because the rows' dst_ptr
// fields point at these globals. The second fixture's SetUp resets only gFlag and gCount.
int32_t gFlag = -1;
int32_t gCount = -1;
int64_t gBig = -1;
float gRatio = -1;
double gGain = -1;
std::string gName;
int64_t gStart = -1;
std::vector<std::string> gHandled;
std::vector<std::string> gDefaulted;

// Records "option=argument" for each call and refuses the argument "bad" with -22, which the
// parser turns into its "Failed to set value" text.
int HandleColor(void* /*ctx*/, const char* opt, const char* arg) {
    gHandled.push_back(std::string(opt) + "=" + arg);
    return std::string(arg) == "bad" ? -22 : 0;
}

// Stands behind the row named "default", which receives any option name the table has no row for.
int HandleDefault(void* /*ctx*/, const char* opt, const char* arg) {
    gDefaulted.push_back(std::string(opt) + "=" + arg);
    return 0;
}

// The row with a null name ends the table. HAS_ARG rows take the next word as their argument, even
// one that starts with '-'. OPT_OFFSET rows hold an offsetof into TToolContext instead of a
// pointer, and OPT_SPEC rows append one specifier entry per use.
const TOptionDef kTable[] = {
    {"flag", OPT_BOOL, {.dst_ptr = &gFlag}, "a switch", nullptr},
    {"n", HAS_ARG | OPT_INT, {.dst_ptr = &gCount}, "a count", "count"},
    {"big", HAS_ARG | OPT_INT64, {.dst_ptr = &gBig}, "a large number", "number"},
    {"ratio", HAS_ARG | OPT_FLOAT, {.dst_ptr = &gRatio}, "a ratio", "ratio"},
    {"gain", HAS_ARG | OPT_DOUBLE, {.dst_ptr = &gGain}, "a gain", "gain"},
    {"name", HAS_ARG | OPT_STRING, {.dst_ptr = &gName}, "a name", "text"},
    {"ss", HAS_ARG | OPT_TIME, {.dst_ptr = &gStart}, "a start time", "time"},
    {"color", HAS_ARG, {.func_arg = HandleColor}, "a handled option", "color"},
    {"loop",
     HAS_ARG | OPT_INT | OPT_OFFSET | OPT_PERFILE,
     {.off = offsetof(TToolContext, Loop)},
     "loops",
     "n"},
    {"title", HAS_ARG | OPT_STRING | OPT_OFFSET, {.off = offsetof(TToolContext, Title)}, "a title", "text"},
    {"codec", HAS_ARG | OPT_STRING | OPT_SPEC, {.off = offsetof(TToolContext, Codecs)}, "a codec", "name"},
    {"loglevel", HAS_ARG, {.func_arg = ff_opt_loglevel}, "the log level", "level"},
    {nullptr, 0, {.dst_ptr = nullptr}, nullptr, nullptr},
};

// Has no row for "zzz", so unknown names reach the "default" handler, while "noflag" still
// resolves to the "flag" row.
const TOptionDef kTableWithDefault[] = {
    {"flag", OPT_BOOL, {.dst_ptr = &gFlag}, "a switch", nullptr},
    {"default", HAS_ARG, {.func_arg = HandleDefault}, "anything else", "value"},
    {nullptr, 0, {.dst_ptr = nullptr}, nullptr, nullptr},
};

class OptionParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::LoadPlayerLibraries();  // durations are read by FFmpeg
        gFlag = gCount = -1;
        gBig = gStart = -1;
        gRatio = -1;
        gGain = -1;
        gName.clear();
        gHandled.clear();
        gDefaulted.clear();
        // Cleared because single parse_option calls append to the text instead of replacing it.
        GOptionError.clear();
        // Saved because the log level tests change the process-wide logger; TearDown puts both
        // values back.
        fLevel = FFLogger().LogLevel();
        fFlags = FFLogger().LogFlags();
    }
    void TearDown() override {
        FFLogger().SetLogLevel(fLevel);
        FFLogger().SetLogFlags(fFlags);
    }
    // The word list has no program name in front: the first word is parsed as an option. fContext
    // gives offset rows their destination.
    int Parse(const std::vector<const char*>& AWords, bool AReturnOnInvalid = true) {
        return parse_options(&fContext, static_cast<int>(AWords.size()), AWords.data(), kTable,
                             AReturnOnInvalid);
    }

    TToolContext fContext;
    TLogLevel fLevel = llInfo;
    int fFlags = 1;
};

TEST_F(OptionParserTest, EveryTypedDestinationIsWritten) {
    // "-1.25" is consumed as the argument of "-gain", and the non-ASCII bytes of the name pass
    // through unchanged.
    ASSERT_EQ(Parse({"-flag", "-n", "42", "-big", "9000000000", "-ratio", "0.5", "-gain", "-1.25", "-name",
                     "\xc3\xa9t\xc3\xa9", "-ss", "1.5", "-color", "red", "-loop", "3", "-title", "x"}),
              0)
        << GOptionError;
    EXPECT_EQ(gFlag, 1);
    EXPECT_EQ(gCount, 42);
    // 9000000000 does not fit in 32 bits, so only the int64 row accepts it; the conversion cases
    // below show "n" refusing the same text.
    EXPECT_EQ(gBig, 9000000000LL);
    EXPECT_FLOAT_EQ(gRatio, 0.5f);
    EXPECT_DOUBLE_EQ(gGain, -1.25);
    EXPECT_EQ(gName, "\xc3\xa9t\xc3\xa9");
    // OPT_TIME stores microseconds: "1.5" seconds becomes 1500000.
    EXPECT_EQ(gStart, 1500000);
    EXPECT_EQ(gHandled, std::vector<std::string>{"color=red"});
    EXPECT_EQ(fContext.Loop, 3);
    EXPECT_EQ(fContext.Title, "x");
}

TEST_F(OptionParserTest, NoPrefixOfABooleanWritesZero) {
    gFlag = 1;
    // The return is the number of argument words used: 0 for a Boolean. Stripping "no" finds the
    // "flag" row, which then stores 0.
    EXPECT_EQ(parse_option(nullptr, "noflag", nullptr, kTable), 0);
    EXPECT_EQ(gFlag, 0);
    EXPECT_EQ(parse_option(nullptr, "flag", "0", kTable),
              0);  // a Boolean given by name is set, whatever follows
    EXPECT_EQ(gFlag, 1);
    EXPECT_EQ(parse_option(nullptr, "n", "7", kTable), 1);  // one argument word used
    // "no" before a row that is not a Boolean finds that row, which takes the given argument.
    EXPECT_EQ(parse_option(nullptr, "non", "5", kTable), 1);
    EXPECT_EQ(gCount, 5);
}

TEST_F(OptionParserTest, UnknownOptionWithoutDefaultRowIsRefused) {
    // Without a default row the name is refused with -22, and the message quotes it.
    EXPECT_EQ(parse_option(nullptr, "zzz", "1", kTable), -22);
    EXPECT_EQ(GOptionError, "Unrecognized option \"zzz\"");
}

TEST_F(OptionParserTest, UnknownOptionGoesToTheDefaultRow) {
    // Returns 1 because the default row takes an argument. Only "zzz" reaches the handler, so
    // gDefaulted holds one entry.
    EXPECT_EQ(parse_option(nullptr, "zzz", "1", kTableWithDefault), 1);
    EXPECT_EQ(parse_option(nullptr, "noflag", nullptr, kTableWithDefault), 0);
    EXPECT_EQ(gDefaulted, std::vector<std::string>{"zzz=1"});
    EXPECT_EQ(gFlag, 0);
}

TEST_F(OptionParserTest, MissingArgumentIsRefused) {
    // "-n" is the last word, so no argument follows it. The parse stops, but "-flag" before it was
    // already stored.
    EXPECT_EQ(Parse({"-flag", "-n"}), -22);
    EXPECT_EQ(GOptionError, "Missing argument for option \"n\"");
    EXPECT_EQ(gFlag, 1);  // options before it stay applied
}

TEST_F(OptionParserTest, ConversionFailuresRaiseWithTheirText) {
    const struct {
        const char* name;
        const char* arg;
        const char* message;
    } cases[] = {
        {"n", "12abc", "Expected integer for \"n\" but found \"12abc\""},
        {"n", "9000000000", "Expected integer for \"n\" but found \"9000000000\""},
        {"big", "1.5", "Expected int64 for \"big\" but found \"1.5\""},
        {"ratio", "half", "Expected float for \"ratio\" but found \"half\""},
        {"gain", "", "Expected double for \"gain\" but found \"\""},
        {"ss", "soon", "Invalid duration specification for \"ss\": \"soon\""},
    };
    // Conversion failures are thrown rather than returned. The cases include trailing letters, a
    // value beyond 32 bits, a fraction for an int64 and an empty double.
    for (const auto& c : cases) {
        try {
            parse_option(&fContext, c.name, c.arg, kTable);
            ADD_FAILURE() << c.name << " " << c.arg << " was accepted";
        } catch (const EOptionError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A failed conversion leaves the destination as it was.
    EXPECT_EQ(gCount, -1);
}

TEST_F(OptionParserTest, HandlerFailuresAreCollectedInTheErrorText) {
    const std::vector<const char*> words{"-color", "bad", "-color", "bad"};
    // A parse clears the text for each option, so it holds the one failure.
    EXPECT_EQ(parse_options(nullptr, 4, words.data(), kTable, true), -22);
    const std::string one =
        "Failed to set value \"bad\" for option \"color\": Invalid argument / Invalid data found when "
        "processing "
        "input";
    // The handler's -22 is reported with the print_error text for that code.
    EXPECT_EQ(GOptionError, one);
    // Single options in a row add their messages, one per line.
    EXPECT_EQ(parse_option(nullptr, "color", "bad", kTable), -22);
    // parse_option does not clear the text, so the second message is added after a CRLF.
    EXPECT_EQ(GOptionError, one + "\r\n" + one);
}

TEST_F(OptionParserTest, PerStreamValuesKeepTheirSpecifiers) {
    // "-codec:v:0" keeps everything after the first colon, "v:0", as its specifier. The bare
    // "-codec" gets an empty specifier, and the entries keep the order of the words.
    ASSERT_EQ(Parse({"-codec:a", "aac", "-codec", "copy", "-codec:v:0", "h264"}), 0);
    ASSERT_EQ(fContext.Codecs.size(), 3u);
    EXPECT_EQ(fContext.Codecs[0].specifier, "a");
    EXPECT_EQ(std::get<std::string>(fContext.Codecs[0].u), "aac");
    EXPECT_EQ(fContext.Codecs[1].specifier, "");
    EXPECT_EQ(std::get<std::string>(fContext.Codecs[1].u), "copy");
    EXPECT_EQ(fContext.Codecs[2].specifier, "v:0");
}

TEST_F(OptionParserTest, AnOffsetRowWithoutContextIsRefused) {
    // An offset row with a null context throws instead of returning an error code.
    EXPECT_THROW(parse_option(nullptr, "loop", "2", kTable), EOptionError);
}

TEST_F(OptionParserTest, StrayWords) {
    // A word without a leading '-' that is no option's argument ends the parse when refusal is
    // asked for. The message names the word, and "-flag" after it is never reached.
    EXPECT_EQ(Parse({"-n", "1", "stray", "-flag"}), -22);
    EXPECT_EQ(GOptionError, "Failed to parse options on stray");
    EXPECT_EQ(gFlag, -1);  // parsing stopped at the stray word
    // The empty word gives the message with no word appended.
    EXPECT_EQ(Parse({""}), -22);
    EXPECT_EQ(GOptionError, "Failed to parse options");
    // Without return on invalid, stray words and unknown options are skipped.
    EXPECT_EQ(Parse({"stray", "-zzz", "-", "-flag", "-n", "9"}, false), 0);
    EXPECT_EQ(gFlag, 1);
    EXPECT_EQ(gCount, 9);
}

TEST_F(OptionParserTest, LocateOption) {
    // locate_option skips the argument words of HAS_ARG rows and returns the index of the matching
    // word, or -1.
    const std::vector<const char*> words{"file", "-n", "-flag", "-noflag", "-zzz", "-loglevel", "debug"};
    const int count = static_cast<int>(words.size());
    const struct {
        const char* name;
        int position;
    } cases[] = {
        {"flag", 3},      // "-flag" at 2 is the argument of "-n"; "-noflag" names the row
        {"zzz", 4},       // an option the table does not know is found by its own name
        {"loglevel", 5},  //
        {"n", 1},        {"v", -1}, {"file", -1},  // a word that is not an option is never found
    };
    for (const auto& c : cases) {
        EXPECT_EQ(locate_option(count, words.data(), kTable, c.name), c.position) << c.name;
    }
}

// The optional "repeat" prefix, with or without '+', clears the skip-repeated flag; without it the
// flag is set. A number is accepted as the level: 40 gives llVerbose.
TEST_F(OptionParserTest, LogLevelNamesNumbersAndRepeat) {
    const struct {
        const char* arg;
        TLogLevel level;
        int flags;
    } cases[] = {
        {"repeat+debug", llDebug, 0}, {"info", llInfo, AV_LOG_SKIP_REPEATED},
        {"40", llVerbose, 1},         {"repeatquiet", llQuiet, 0},
        {"error", llError, 1},        {"repeat+warning", llWarning, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ff_opt_loglevel(nullptr, "loglevel", c.arg), 0) << c.arg;
        EXPECT_EQ(FFLogger().LogLevel(), c.level) << c.arg;
        EXPECT_EQ(FFLogger().LogFlags(), c.flags) << c.arg;
    }
    // "repeat" alone only stops the skipping.
    EXPECT_EQ(ff_opt_loglevel(nullptr, "loglevel", "info"), 0);
    // "repeat" alone leaves the level at info and only sets the flags to 0.
    EXPECT_EQ(ff_opt_loglevel(nullptr, "loglevel", "repeat"), 0);
    EXPECT_EQ(FFLogger().LogLevel(), llInfo);
    EXPECT_EQ(FFLogger().LogFlags(), 0);
}

TEST_F(OptionParserTest, InvalidLogLevelListsTheNames) {
    const TLogLevel before = FFLogger().LogLevel();
    // Names are case-sensitive, and empty text is refused. After the "repeat+" prefix the rest
    // must still be a level. The level is unchanged after each refusal.
    for (const char* arg : {"loud", "", "Debug", "repeat+1x"}) {
        EXPECT_EQ(ff_opt_loglevel(nullptr, "loglevel", arg), -22) << arg;
        EXPECT_EQ(FFLogger().LogLevel(), before);
    }
    // Only the last refusal's text is held, so each ff_opt_loglevel refusal replaces it. Each
    // level name is followed by CRLF.
    EXPECT_EQ(
        GOptionError,
        "Invalid loglevel \"1x\". Possible levels are numbers or:\r\n\"quiet\"\r\n\"panic\"\r\n\"fatal\"\r\n"
        "\"error\"\r\n\"warning\"\r\n\"info\"\r\n\"verbose\"\r\n\"debug\"\r\n");
}

TEST_F(OptionParserTest, ParseLoglevelFindsTheOptionAmongTheWords) {
    const std::vector<const char*> words{"-n", "3", "-loglevel", "repeat+verbose", "-flag"};
    // "-loglevel" is found among the words through the table and applied, so "repeat+verbose"
    // gives llVerbose with flags 0.
    EXPECT_EQ(parse_loglevel(static_cast<int>(words.size()), words.data(), kTable), 0);
    EXPECT_EQ(FFLogger().LogLevel(), llVerbose);
    EXPECT_EQ(FFLogger().LogFlags(), 0);
    const std::vector<const char*> shortForm{"-v", "debug"};
    // "-v" is accepted as a short form even though kTable has no "v" row.
    EXPECT_EQ(parse_loglevel(2, shortForm.data(), kTable), 0);
    EXPECT_EQ(FFLogger().LogLevel(), llDebug);
    const std::vector<const char*> none{"-flag"};
    // -1 means the option is absent. 1 below means it was found as the last word with no argument,
    // and the level is left as it was.
    EXPECT_EQ(parse_loglevel(1, none.data(), kTable), -1);
    const std::vector<const char*> last{"-flag", "-loglevel"};
    EXPECT_EQ(parse_loglevel(2, last.data(), kTable), 1);  // found, but nothing follows it
    EXPECT_EQ(FFLogger().LogLevel(), llDebug);
}

// grow_array resizes to the count, zero-fills new elements and returns the vector's data. A
// smaller count never shrinks it.
TEST(GrowArray, GrowsZeroedAndNeverShrinks) {
    std::vector<int64_t> values{5};
    int64_t* data = grow_array(values, 3);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(data, values.data());
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[2], 0);
    grow_array(values, 1);
    EXPECT_EQ(values.size(), 3u);
    try {
        // INT_MAX / 8 elements reach the size limit, so the call throws "Array too big." instead
        // of allocating.
        grow_array(values, static_cast<int>(INT_MAX / sizeof(int64_t)));
        ADD_FAILURE() << "a count beyond the limit was accepted";
    } catch (const EOptionError& e) {
        EXPECT_STREQ(e.what(), "Array too big.");
    }
}

TEST(ReadFile, WholeFileWithATerminatingZero) {
    testsupport::TempDir dir;
    const auto path = dir / "opts.txt";
    // The length 7 makes the embedded zero byte part of the file.
    testsupport::WriteFile(path, std::string("abc\0def", 7));
    std::vector<char> buffer;
    int64_t length = 0;
    // The buffer gets the whole file plus a terminating zero: 7 bytes read give length 8, and an
    // empty file gives 1.
    ASSERT_EQ(ffutils_read_file(path.string(), buffer, length), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::string(buffer.data(), 8), std::string("abc\0def\0", 8));

    testsupport::WriteFile(dir / "empty.txt", "");
    ASSERT_EQ(ffutils_read_file((dir / "empty.txt").string(), buffer, length), 0);
    EXPECT_EQ(length, 1);

    playertest::LogCapture log;
    length = 99;
    // A missing file returns -1, leaves the length as it was and logs the quoted path.
    EXPECT_EQ(ffutils_read_file((dir / "missing.txt").string(), buffer, length), -1);
    EXPECT_EQ(length, 99);
    EXPECT_TRUE(log.Contains("Cannot read file \"" + (dir / "missing.txt").string() + "\""));
    EXPECT_EQ(ffutils_read_file(dir.Path().string(), buffer, length), -5);  // a folder is not a file
    EXPECT_TRUE(log.Contains("IO error"));
    // Both failures come before the buffer allocation, so its message never appears.
    EXPECT_FALSE(log.Contains("Could not allocate file buffer"));
}

// The option holder's own parse: rows of the table are collected by group, other words go to the
// FFmpeg option dictionaries.
class OptionHolderParseTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::LoadPlayerLibraries();
        gFlag = gCount = -1;
        GOptionError.clear();
        // Must come before the holder's parse_options, which fills the groups of this parse
        // context.
        fOptions.init_parse_context();
    }
    int Parse(const std::vector<const char*>& AWords, bool AReturnOnInvalid = true) {
        // Unlike the free parse_options, this one stores nothing: rows are recorded in groups to
        // be applied later.
        return fOptions.parse_options(&fContext, static_cast<int>(AWords.size()), AWords.data(), kTable, "",
                                      AReturnOnInvalid);
    }
    static std::string Value(const AVDictionary* ADict, const char* AKey) {
        const AVDictionaryEntry* entry = ff::av_dict_get(ADict, AKey, nullptr, 0);
        return entry ? entry->value : "<none>";
    }

    TFFOptions fOptions;
    TToolContext fContext;
};

TEST_F(OptionHolderParseTest, RowsGoToTheirGroupAndOtherOptionsToTheFileGroupsDictionaries) {
    // "-loop" is per-file, so it goes to the file group. "-flag", "-n" and "-noflag" go to the
    // global group in order. "-threads" and "-probesize" have no row and go to FFmpeg's option
    // dictionaries.
    ASSERT_EQ(Parse({"-loop", "4", "-flag", "-threads", "3", "-probesize", "50000", "-n", "8", "-noflag"}), 0)
        << GOptionError;
    TOptionParseContext* octx = fOptions.GetOptionParseContext();
    ASSERT_EQ(octx->file_opts.nb_opts(), 1);
    EXPECT_EQ(octx->file_opts.opts[0].key, "loop");
    EXPECT_EQ(octx->file_opts.opts[0].val, "4");
    ASSERT_EQ(octx->global_opts.nb_opts(), 3);
    // Booleans are recorded with value text: "1" by name, "0" with the "no" prefix.
    EXPECT_EQ(octx->global_opts.opts[0].val, "1");  // a Boolean given by name
    EXPECT_EQ(octx->global_opts.opts[2].key, "noflag");
    EXPECT_EQ(octx->global_opts.opts[2].val, "0");
    // The dictionaries moved into the file group; the holder starts afresh.
    EXPECT_EQ(Value(octx->file_opts.codec_opts, "threads"), "3");
    EXPECT_EQ(Value(octx->file_opts.format_opts, "probesize"), "50000");
    EXPECT_NE(octx->file_opts.sws_opts, nullptr);
    // The codec and format dictionaries are moved, leaving null in the holder. The holder's scaler
    // options are non-null after the parse.
    EXPECT_EQ(fOptions.codec_opts(), nullptr);
    EXPECT_EQ(fOptions.format_opts(), nullptr);
    EXPECT_NE(fOptions.sws_opts(), nullptr);

    // Nothing is stored until the groups are applied.
    EXPECT_EQ(gCount, -1);
    // The flags argument is 0 for the global group, so any row may be applied. gFlag ends at 0
    // because "-noflag" comes after "-flag".
    EXPECT_EQ(parse_optgroup(&fContext, &octx->global_opts, "global", "", 0, false), 0);
    EXPECT_EQ(gCount, 8);
    EXPECT_EQ(gFlag, 0);
    EXPECT_EQ(parse_optgroup(&fContext, &octx->file_opts, "input file", "a.mkv", OPT_PERFILE, false), 0);
    EXPECT_EQ(fContext.Loop, 4);
    // A group that must hold per-file options refuses a global one.
    EXPECT_EQ(parse_optgroup(&fContext, &octx->global_opts, "input file", "a.mkv", OPT_PERFILE, false), -22);

    // Clears both groups and their dictionaries in place; octx still points at the same context.
    fOptions.init_parse_context();
    EXPECT_EQ(octx->file_opts.nb_opts(), 0);
    EXPECT_EQ(octx->global_opts.nb_opts(), 0);
    EXPECT_EQ(octx->file_opts.codec_opts, nullptr);
}

TEST_F(OptionHolderParseTest, UnknownAndFailingOptions) {
    // A name that is neither a row nor a known FFmpeg option is reported as
    // AVERROR_OPTION_NOT_FOUND.
    EXPECT_EQ(Parse({"-zzz", "1"}), AVERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(Parse({"-zzz", "1", "-n", "5"}, false), 0);  // skipped: "1" is a stray word, then -n
    // The skipped words stored nothing, so the last global entry is the "-n" value.
    EXPECT_EQ(fOptions.GetOptionParseContext()->global_opts.opts.back().val, "5");
    EXPECT_EQ(Parse({"-n"}), -22);
    // An option FFmpeg knows but whose value it refuses ends the parse with FFmpeg's error.
    const int ret = Parse({"-resampler", "no_such_resampler"});
    // The error is FFmpeg's own refusal code, not "not found".
    EXPECT_LT(ret, 0);
    EXPECT_NE(ret, AVERROR_OPTION_NOT_FOUND);
    EXPECT_EQ(GOptionError, "Error setting option \"resampler\"");
}

// The second parse replaces the file group's dictionaries: "threads" from the first parse is gone.
TEST_F(OptionHolderParseTest, FinishingTwiceKeepsTheLatestHolders) {
    ASSERT_EQ(Parse({"-threads", "2"}), 0);
    ASSERT_EQ(Parse({"-probesize", "40000"}), 0);
    const TOptionGroup& file = fOptions.GetOptionParseContext()->file_opts;
    EXPECT_EQ(Value(file.format_opts, "probesize"), "40000");
    EXPECT_EQ(Value(file.codec_opts, "threads"), "<none>");
}

}  // namespace
