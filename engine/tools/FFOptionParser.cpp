/*
 * Parses command-line style words against a table of TOptionDef rows that ends at a row with a
 * null name. parse_option and parse_options store values as they match, while
 * TFFOptions::parse_options only collects matched rows into file or global groups, which
 * parse_optgroup applies later. Names outside the table go to a "default" row or to opt_default.
 * Both walks share WalkOptionWords, which handles stray words and steps past used arguments.
 * Failures leave text in the shared GOptionError and in the log. Bad numbers and times throw
 * EOptionError, which nothing in this file catches. The rest covers the log level and reading a
 * whole file into a buffer.
 */
#include "engine/tools/FFOptionParser.h"

#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <sys/stat.h>

#include "engine/base/Myutils.h"
#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"

namespace {

constexpr int kInvalid = -22;  // AVERROR(EINVAL)

// Logs through FFmpeg's log (and so the engine logger) when avutil is bound, else to the engine logger.
void LogAV(int ALevel, const char* AFormat, ...) __attribute__((format(printf, 2, 3)));
// Messages longer than the 1024-byte buffer are cut. On the engine-logger path one trailing
// newline is removed before logging.
void LogAV(int ALevel, const char* AFormat, ...) {
    va_list args;
    va_start(args, AFormat);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof(buffer), AFormat, args);
    va_end(args);
    if (ff::av_log) {
        ff::av_log(nullptr, ALevel, "%s", buffer);
        return;
    }
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    FFLogger().Log(nullptr, IntToLogLevel(ALevel), text);
}

bool StartsWithNo(const char* AName) {
    // AName[1] is read only after AName[0] proved non-null, so a one-character name stops at its
    // terminator.
    return AName[0] == 'n' && AName[1] == 'o';
}

// The row whose name equals the part of AName before ':', or the table's end row.
const TOptionDef* lookup_option_row(const TOptionDef* AOptions, const char* AName) {
    // Only the part before ':' is compared, and its length must equal the row name's. So "c:v"
    // matches row "c", but "codec" does not.
    const char* colon = std::strchr(AName, ':');
    const size_t length = colon ? static_cast<size_t>(colon - AName) : std::strlen(AName);
    const TOptionDef* row = AOptions;
    for (; row->name; ++row) {
        if (std::strlen(row->name) == length && std::strncmp(row->name, AName, length) == 0) {
            break;
        }
    }
    return row;
}

// The row of a name, else the row of the name after a "no" prefix; null when the table has neither.
// negated tells that the prefix switches a Boolean row off; any other row keeps its own argument.
const TOptionDef* FindWithNoRule(const TOptionDef* AOptions, const char* AName, bool& negated) {
    negated = false;
    // A direct match wins first, so a row actually named "nofoo" is found before "no" + "foo".
    // negated is set only for Boolean rows; "nothreads" with a non-Boolean "threads" row returns
    // that row with negated false.
    const TOptionDef* row = lookup_option_row(AOptions, AName);
    if (row->name) {
        return row;
    }
    if (StartsWithNo(AName)) {
        const TOptionDef* rest = lookup_option_row(AOptions, AName + 2);
        if (rest->name) {
            negated = (rest->flags & OPT_BOOL) != 0;
            return rest;
        }
    }
    return nullptr;
}

template <typename T>
bool ParseWhole(const char* text, T& AValue) {
    const char* end = text + std::strlen(text);
    const char* begin = text;
    // std::from_chars rejects a leading '+', so one is skipped. The whole text must be consumed:
    // "12x", "" and "+" all fail.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, AValue);
    return begin != end && ec == std::errc() && ptr == end;
}

template <typename T>
T ConvertOrRaise(const char* AName, const char* arg, const char* typeWord) {
    T value{};
    if (!ParseWhole(arg, value)) {
        // The exception is not caught here; it leaves parse_option, parse_optgroup or
        // parse_options as it is.
        throw EOptionError(Format("Expected %s for \"%s\" but found \"%s\"", typeWord, AName, arg));
    }
    return value;
}

void AppendOptionError(const std::string& text) {
    // Messages pile up with "\r\n" between them until a walk clears GOptionError before the next
    // option word.
    GOptionError = GOptionError.empty() ? text : GOptionError + "\r\n" + text;
}

// Writes a typed value; a handler row returns its result.
template <typename TDest>
int WriteValue(TDest&& setter, const TOptionDef* optionRow, void* context, const char* AName, const char* arg) {
    // The first matching flag wins, in this order: string, Boolean/int, int64, time, float,
    // double. Boolean values are stored as int32, and times as microseconds of a duration. A
    // handler runs only for rows with none of these flags.
    const int flags = optionRow->flags;
    if (flags & OPT_STRING) {
        setter(std::string(arg));
    } else if (flags & (OPT_BOOL | OPT_INT)) {
        setter(ConvertOrRaise<int32_t>(AName, arg, "integer"));
    } else if (flags & OPT_INT64) {
        setter(ConvertOrRaise<int64_t>(AName, arg, "int64"));
    } else if (flags & OPT_TIME) {
        setter(parse_time_or_die(AName, arg, true));
    } else if (flags & OPT_FLOAT) {
        setter(ConvertOrRaise<float>(AName, arg, "float"));
    } else if (flags & OPT_DOUBLE) {
        setter(ConvertOrRaise<double>(AName, arg, "double"));
    } else if (optionRow->u.func_arg) {
        return optionRow->u.func_arg(context, AName, arg);
    }
    return 0;
}

// A destination variable of the row's type, filled from a converted value.
struct TPlainSetter {
    // The row's flags choose which overload runs, so dst must point to a variable of that type.
    void* dst;
    void operator()(std::string AValue) const { *static_cast<std::string*>(dst) = std::move(AValue); }
    void operator()(int32_t AValue) const { *static_cast<int32_t*>(dst) = AValue; }
    void operator()(int64_t AValue) const { *static_cast<int64_t*>(dst) = AValue; }
    void operator()(float AValue) const { *static_cast<float*>(dst) = AValue; }
    void operator()(double AValue) const { *static_cast<double*>(dst) = AValue; }
};

int store_option_value(void* context, const TOptionDef* optionRow, const char* AName, const char* arg) {
    // Offset and specifier rows hold an offset into context in u.off; other rows hold an absolute
    // pointer in u.dst_ptr.
    const bool relative = optionRow->flags & (OPT_OFFSET | OPT_SPEC);
    if (relative && !context) {
        throw EOptionError(Format("Option \"%s\" needs a context to store into", AName));
    }
    void* dst = relative ? static_cast<char*>(context) + optionRow->u.off : optionRow->u.dst_ptr;
    int result = 0;
    if (optionRow->flags & OPT_SPEC) {
        // A specifier row appends one TSpecifierOpt per use. Its specifier is the text after the
        // first ':', so "c:v" gives "v" and "c" gives empty. grow_array to size + 1 makes back()
        // the new element.
        auto& values = *static_cast<std::vector<TSpecifierOpt>*>(dst);
        grow_array(values, static_cast<int>(values.size()) + 1);
        TSpecifierOpt& element = values.back();
        const char* colon = std::strchr(AName, ':');
        element.specifier = colon ? colon + 1 : "";
        result = WriteValue([&element](auto AValue) { element.u = std::move(AValue); }, optionRow, context, AName,
                            arg);
    } else {
        result = WriteValue(TPlainSetter{dst}, optionRow, context, AName, arg);
    }
    // Only handler rows can return a negative result; converted values throw instead.
    if (result < 0) {
        const std::string text = Format("Failed to set value \"%s\" for option \"%s\": %s", arg, AName,
                                        print_error("", result).c_str());
        AppendOptionError(text);
        LogAV(AV_LOG_ERROR, "%s\n", text.c_str());
        return result;
    }
    return 0;
}

// A word that is not an option: an error with returnOnInvalid, else a logged warning.
int StrayWord(const char* word, bool returnOnInvalid) {
    // With returnOnInvalid, the stray word replaces GOptionError and ends the walk with kInvalid.
    // Otherwise it is only logged, and the walk goes on with 0.
    if (returnOnInvalid) {
        if (*word) {
            GOptionError = std::string("Failed to parse options on ") + word;
            LogAV(AV_LOG_ERROR, "Failed to parse options on %s\n", word);
        } else {
            GOptionError = "Failed to parse options";
            LogAV(AV_LOG_ERROR, "Failed to parse options\n");
        }
        return kInvalid;
    }
    if (*word) {
        LogAV(AV_LOG_ERROR, "Invalid option %s found while parsing options, ignore\n", word);
    } else {
        LogAV(AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
    }
    return 0;
}

bool IsOptionWord(const char* word) {
    // A lone "-" is not an option word, so it is handled as a stray word.
    return word[0] == '-' && word[1] != '\0';
}

// What one option word came to: how many of the words after it it used, or an error. A fatal error
// ends the walk whatever the caller asked; any other ends it only when the caller stops on invalid words.
struct TWordOutcome {
    int used = 0;
    int error = 0;
    bool fatal = false;
};

// The one walk over command-line words: a word that is not an option is a stray word; each option word
// goes to onOption with its name and the word after it (null at the end). With trace every word is
// logged as it is read.
template <typename TOnOption>
int WalkOptionWords(int argc, const char* const* argv, bool returnOnInvalid, bool trace,
                    TOnOption&& onOption) {
    int index = 0;
    // After reading a word, index points at the next one, and outcome.used says how many of those
    // the option consumed. A non-fatal error without returnOnInvalid does not skip the argument,
    // so the "5" after a failed "-x" is then read as a stray word.
    while (index < argc) {
        const char* word = argv[index++];
        if (trace) {
            LogAV(AV_LOG_DEBUG, "Reading option \"%s\" ... ", word);
        }
        if (!IsOptionWord(word)) {
            const int ret = StrayWord(word, returnOnInvalid);
            if (ret < 0) {
                return ret;
            }
            continue;
        }
        GOptionError.clear();
        const TWordOutcome outcome = onOption(word + 1, index < argc ? argv[index] : nullptr);
        if (outcome.error < 0) {
            if (outcome.fatal || returnOnInvalid) {
                return outcome.error;
            }
            continue;
        }
        index += outcome.used;
    }
    return 0;
}

// These are FFmpeg's AV_LOG_QUIET through AV_LOG_DEBUG values; both arrays are read by the same
// index.
const char* const kLevelNames[] = {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug"};
const int kLevelValues[] = {-8, 0, 8, 16, 24, 32, 40, 48};

void SetEngineLogLevel(int ALevel) {
    FFLogger().SetLogLevel(IntToLogLevel(ALevel));
}

}  // namespace

// Returns how many following words the option used: 1 for a HAS_ARG row, 0 otherwise, negative on
// error. Boolean rows always get "1" and "no"-prefixed ones "0", whatever word follows.
int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options) {
    bool negated = false;
    const TOptionDef* row = FindWithNoRule(options, opt, negated);
    if (negated) {
        arg = "0";
    } else if (row && (row->flags & OPT_BOOL)) {
        arg = "1";
    }
    if (!row) {
        // An unknown name falls back to the table's "default" row if it has one, with the whole
        // name passed through.
        row = lookup_option_row(options, "default");
        row = row->name ? row : nullptr;
    }
    if (!row) {
        GOptionError = Format("Unrecognized option \"%s\"", opt);
        LogAV(AV_LOG_ERROR, "Unrecognized option \"%s\"\n", opt);
        return kInvalid;
    }
    if ((row->flags & HAS_ARG) && !arg) {
        GOptionError = Format("Missing argument for option \"%s\"", opt);
        LogAV(AV_LOG_ERROR, "Missing argument for option \"%s\"\n", opt);
        return kInvalid;
    }
    // A row without HAS_ARG still receives the next word, or "" at the end, but does not consume
    // it.
    const int ret = store_option_value(optctx, row, opt, arg ? arg : "");
    if (ret < 0) {
        return ret;
    }
    return (row->flags & HAS_ARG) ? 1 : 0;
}

int parse_options(void* optctx, int argc, const char* const* argv, const TOptionDef* options,
                  bool returnOnInvalid) {
    // Outcomes here are never fatal, so returnOnInvalid alone decides whether an error ends the
    // walk.
    return WalkOptionWords(argc, argv, returnOnInvalid, false, [&](const char* AName, const char* next) {
        const int used = parse_option(optctx, AName, next, options);
        return used < 0 ? TWordOutcome{0, used, false} : TWordOutcome{used, 0, false};
    });
}

int parse_optgroup(void* optctx, TOptionGroup* g, const std::string& groupName, const std::string& groupArg,
                   int groupFlags, bool /*unused*/) {
    LogAV(AV_LOG_DEBUG, "Parsing a group of options: %s.\n", groupName.c_str());
    for (const TOption& option : g->opts) {
        const TOptionDef* row = option.opt;
        const char* help = row->help ? row->help : "";
        // A nonzero groupFlags requires each row to share a flag with it. The first failure stops
        // the loop, and options stored before it stay stored.
        if (groupFlags && !(groupFlags & row->flags)) {
            LogAV(
                AV_LOG_ERROR,
                "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                "output file or vice versa. Move this option before the file it belongs to.\n",
                option.key.c_str(), help, groupName.c_str(), groupArg.c_str());
            return kInvalid;
        }
        LogAV(AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", option.key.c_str(), help,
              option.val.c_str());
        const int ret = store_option_value(optctx, row, option.key.c_str(), option.val.c_str());
        if (ret < 0) {
            return ret;
        }
    }
    LogAV(AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

int locate_option(int argc, const char* const* argv, const TOptionDef* options, const char* optname) {
    int index = 0;
    while (index < argc) {
        const char* word = argv[index];
        // Words not starting with '-' are skipped one at a time. A known row skips its argument
        // too, so a value equal to optname is not taken for the option.
        if (word[0] != '-') {
            ++index;
            continue;
        }
        const char* name = word + 1;
        bool negated = false;
        const TOptionDef* row = FindWithNoRule(options, name, negated);
        // An unknown name matches by its own text, and a known row by its row name, so "-nofoo"
        // finds a Boolean "foo" row and matches optname "foo".
        if ((!row && std::strcmp(name, optname) == 0) || (row && std::strcmp(row->name, optname) == 0)) {
            return index;
        }
        index += (row && (row->flags & HAS_ARG)) ? 2 : 1;
    }
    return -1;
}

int parse_loglevel(int argc, const char* const* argv, const TOptionDef* options) {
    // "loglevel" is looked for before "v", and the level is the word after it. A flag found as the
    // last word returns its index without setting anything; -1 means neither is present.
    int index = locate_option(argc, argv, options, "loglevel");
    if (index < 0) {
        index = locate_option(argc, argv, options, "v");
    }
    if (index >= 0 && index + 1 < argc) {
        return ff_opt_loglevel(nullptr, "loglevel", argv[index + 1]);
    }
    return index;
}

int ff_opt_loglevel(void* /*optctx*/, const char* /*opt*/, const char* arg) {
    arg = arg ? arg : "";
    // "repeat" anywhere in the text clears AV_LOG_SKIP_REPEATED. Only a leading "repeat" and one
    // '+' after it are stripped, so "repeat+info" sets the info level, and a bare "repeat" returns
    // with only the flags changed.
    const char* repeat = std::strstr(arg, "repeat");
    FFLogger().SetLogFlags(repeat ? 0 : AV_LOG_SKIP_REPEATED);
    if (repeat == arg) {
        arg += 6;
        if (*arg == '+') {
            ++arg;
        }
    }
    if (repeat && !*arg) {
        return 0;
    }
    for (size_t i = 0; i < std::size(kLevelNames); ++i) {
        if (std::strcmp(kLevelNames[i], arg) == 0) {
            SetEngineLogLevel(kLevelValues[i]);
            return 0;
        }
    }
    int level = 0;
    const char* end = arg + std::strlen(arg);
    // Otherwise the whole text must be a decimal integer such as "32"; unlike ParseWhole, no '+'
    // is accepted.
    const auto [ptr, ec] = std::from_chars(arg, end, level);
    if (arg != end && ec == std::errc() && ptr == end) {
        SetEngineLogLevel(level);
        return 0;
    }
    std::string message = Format("Invalid loglevel \"%s\". Possible levels are numbers or:\r\n", arg);
    for (const char* name : kLevelNames) {
        message += Format("\"%s\"\r\n", name);
    }
    GOptionError = message;
    // GOptionError keeps the "\r\n" line ends, while the logged copy drops every '\r'.
    std::string logged;
    for (char c : message) {
        if (c != '\r') {
            logged += c;
        }
    }
    LogAV(AV_LOG_ERROR, "%s", logged.c_str());
    return kInvalid;
}

int64_t parse_time_or_die(const char* context, const char* timestr, bool is_duration) {
    int64_t value = 0;
    // An unbound av_parse_time counts as a failed parse and throws. is_duration chooses duration
    // or date parsing; the value is in microseconds.
    if (!ff::av_parse_time || ff::av_parse_time(&value, timestr, is_duration ? 1 : 0) < 0) {
        throw EOptionError(Format("Invalid %s specification for \"%s\": \"%s\"",
                                  is_duration ? "duration" : "date", context, timestr));
    }
    return value;
}

int ffutils_read_file(const std::string& AFileName, std::vector<char>& ABuffer, int64_t& fileLength) {
    // The deleter closes the file on every return below.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(AFileName.c_str(), "rb"), &std::fclose);
    if (!file) {
        LogAV(AV_LOG_ERROR, "Cannot read file \"%s\"\n", AFileName.c_str());
        return -1;
    }
    // A folder opens for reading on Linux, but it has no length to read.
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode)) {
        LogAV(AV_LOG_ERROR, "IO error\n");
        return -5;
    }
    // The length comes from seeking to the end, and the rewind must succeed before reading.
    const long length = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
    if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        LogAV(AV_LOG_ERROR, "IO error\n");
        return -5;
    }
    try {
        // One extra zero byte ends the buffer, so the content can be used as a C string;
        // fileLength counts that byte.
        ABuffer.assign(static_cast<size_t>(length) + 1, '\0');
    } catch (const std::exception&) {  // bad_alloc, or a length beyond what a buffer can hold
        ABuffer.clear();
        LogAV(AV_LOG_ERROR, "Could not allocate file buffer\n");
        return -12;
    }
    const size_t read = std::fread(ABuffer.data(), 1, static_cast<size_t>(length), file.get());
    // A short read clears the buffer. It returns an I/O code when the stream reports an error,
    // else AVERROR_EOF.
    if (read < static_cast<size_t>(length)) {
        ABuffer.clear();
        if (std::ferror(file.get())) {
            LogAV(AV_LOG_ERROR, "Error while reading file \"%s\"\n", AFileName.c_str());
            return -5;
        }
        return AVERROR_EOF;
    }
    fileLength = static_cast<int64_t>(length) + 1;
    return 0;
}

// Only collects; nothing is stored until the groups are applied. OPT_PERFILE rows go to the file
// group, and all other rows to the global one.
int TFFOptions::parse_options(void* /*optctx*/, int argc, const char* const* argv, const TOptionDef* options,
                              const std::string& /*AUnused*/, bool returnOnInvalid) {
    LogAV(AV_LOG_DEBUG, "Parsing the options.\n");
    const auto collect = [this](const TOptionDef* optionRow, const char* AName, const char* arg) {
        TOptionGroup& group = (optionRow->flags & OPT_PERFILE) ? Foctx.file_opts : Foctx.global_opts;
        group.opts.push_back(TOption{optionRow, AName, arg});
        LogAV(AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument \"%s\".\n", optionRow->name,
              optionRow->help ? optionRow->help : "", arg);
    };
    // A row of the table is collected; any other name goes to the dictionaries, or is a "no" row.
    const auto onOption = [&](const char* AName, const char* next) {
        const TOptionDef* row = lookup_option_row(options, AName);
        if (row->name) {
            const bool takesArg = row->flags & HAS_ARG;
            if (takesArg && !next) {
                LogAV(AV_LOG_ERROR, "Missing argument for option \"%s\".\n", AName);
                return TWordOutcome{0, kInvalid, true};
            }
            collect(row, AName, takesArg ? next : "1");
            return TWordOutcome{takesArg ? 1 : 0, 0, false};
        }
        // Names outside the table try opt_default only when a next word exists. Errors other than
        // "not found" are fatal. The "no" rule is tried afterwards, so an AVOption whose name
        // starts with "no" wins over a Boolean row.
        if (next) {
            const int result = opt_default(AName, next);
            if (result >= 0) {
                LogAV(AV_LOG_DEBUG, "matched as AVOption \"%s\" with argument \"%s\".\n", AName, next);
                return TWordOutcome{1, 0, false};
            }
            if (result != AVERROR_OPTION_NOT_FOUND) {
                LogAV(AV_LOG_ERROR, "Error parsing option \"%s\" with argument \"%s\".\n", AName, next);
                return TWordOutcome{0, result, true};
            }
        }
        if (StartsWithNo(AName)) {
            const TOptionDef* rest = lookup_option_row(options, AName + 2);
            if (rest->name && (rest->flags & OPT_BOOL)) {
                collect(rest, AName, "0");
                return TWordOutcome{0, 0, false};
            }
        }
        LogAV(AV_LOG_ERROR, "Unrecognized option \"%s\".\n", AName);
        // An unrecognized name is not fatal, so it ends the walk only with returnOnInvalid.
        return TWordOutcome{0, AVERROR_OPTION_NOT_FOUND, false};
    };
    const int ret = WalkOptionWords(argc, argv, returnOnInvalid, true, onOption);
    if (ret < 0) {
        return ret;
    }
    // finish_group runs only after a walk with no error.
    finish_group();
    LogAV(AV_LOG_DEBUG, "Finished parsing the options.\n");
    return 0;
}
