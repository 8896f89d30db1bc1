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
    return AName[0] == 'n' && AName[1] == 'o';
}

// The row whose name equals the part of AName before ':', or the table's end row.
const TOptionDef* lookup_option_row(const TOptionDef* AOptions, const char* AName) {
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
// ANegated tells that the prefix switches a Boolean row off; any other row keeps its own argument.
const TOptionDef* FindWithNoRule(const TOptionDef* AOptions, const char* AName, bool& ANegated) {
    ANegated = false;
    const TOptionDef* row = lookup_option_row(AOptions, AName);
    if (row->name) {
        return row;
    }
    if (StartsWithNo(AName)) {
        const TOptionDef* rest = lookup_option_row(AOptions, AName + 2);
        if (rest->name) {
            ANegated = (rest->flags & OPT_BOOL) != 0;
            return rest;
        }
    }
    return nullptr;
}

template <typename T>
bool ParseWhole(const char* AText, T& AValue) {
    const char* end = AText + std::strlen(AText);
    const char* begin = AText;
    if (begin != end && *begin == '+') {
        ++begin;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, AValue);
    return begin != end && ec == std::errc() && ptr == end;
}

template <typename T>
T ConvertOrRaise(const char* AName, const char* AArg, const char* ATypeWord) {
    T value{};
    if (!ParseWhole(AArg, value)) {
        throw EOptionError(Format("Expected %s for \"%s\" but found \"%s\"", ATypeWord, AName, AArg));
    }
    return value;
}

void AppendOptionError(const std::string& AText) {
    GOptionError = GOptionError.empty() ? AText : GOptionError + "\r\n" + AText;
}

// Writes a typed value; a handler row returns its result.
template <typename TDest>
int WriteValue(TDest&& ASetter, const TOptionDef* ARow, void* AContext, const char* AName, const char* AArg) {
    const int flags = ARow->flags;
    if (flags & OPT_STRING) {
        ASetter(std::string(AArg));
    } else if (flags & (OPT_BOOL | OPT_INT)) {
        ASetter(ConvertOrRaise<int32_t>(AName, AArg, "integer"));
    } else if (flags & OPT_INT64) {
        ASetter(ConvertOrRaise<int64_t>(AName, AArg, "int64"));
    } else if (flags & OPT_TIME) {
        ASetter(parse_time_or_die(AName, AArg, true));
    } else if (flags & OPT_FLOAT) {
        ASetter(ConvertOrRaise<float>(AName, AArg, "float"));
    } else if (flags & OPT_DOUBLE) {
        ASetter(ConvertOrRaise<double>(AName, AArg, "double"));
    } else if (ARow->u.func_arg) {
        return ARow->u.func_arg(AContext, AName, AArg);
    }
    return 0;
}

// A destination variable of the row's type, filled from a converted value.
struct TPlainSetter {
    void* dst;
    void operator()(std::string AValue) const { *static_cast<std::string*>(dst) = std::move(AValue); }
    void operator()(int32_t AValue) const { *static_cast<int32_t*>(dst) = AValue; }
    void operator()(int64_t AValue) const { *static_cast<int64_t*>(dst) = AValue; }
    void operator()(float AValue) const { *static_cast<float*>(dst) = AValue; }
    void operator()(double AValue) const { *static_cast<double*>(dst) = AValue; }
};

int store_option_value(void* AContext, const TOptionDef* ARow, const char* AName, const char* AArg) {
    const bool relative = ARow->flags & (OPT_OFFSET | OPT_SPEC);
    if (relative && !AContext) {
        throw EOptionError(Format("Option \"%s\" needs a context to store into", AName));
    }
    void* dst = relative ? static_cast<char*>(AContext) + ARow->u.off : ARow->u.dst_ptr;
    int result = 0;
    if (ARow->flags & OPT_SPEC) {
        auto& values = *static_cast<std::vector<TSpecifierOpt>*>(dst);
        grow_array(values, static_cast<int>(values.size()) + 1);
        TSpecifierOpt& element = values.back();
        const char* colon = std::strchr(AName, ':');
        element.specifier = colon ? colon + 1 : "";
        result = WriteValue([&element](auto AValue) { element.u = std::move(AValue); }, ARow, AContext, AName,
                            AArg);
    } else {
        result = WriteValue(TPlainSetter{dst}, ARow, AContext, AName, AArg);
    }
    if (result < 0) {
        const std::string text = Format("Failed to set value \"%s\" for option \"%s\": %s", AArg, AName,
                                        print_error("", result).c_str());
        AppendOptionError(text);
        LogAV(AV_LOG_ERROR, "%s\n", text.c_str());
        return result;
    }
    return 0;
}

// A word that is not an option: an error with returnOnInvalid, else a logged warning.
int StrayWord(const char* AWord, bool AReturnOnInvalid) {
    if (AReturnOnInvalid) {
        if (*AWord) {
            GOptionError = std::string("Failed to parse options on ") + AWord;
            LogAV(AV_LOG_ERROR, "Failed to parse options on %s\n", AWord);
        } else {
            GOptionError = "Failed to parse options";
            LogAV(AV_LOG_ERROR, "Failed to parse options\n");
        }
        return kInvalid;
    }
    if (*AWord) {
        LogAV(AV_LOG_ERROR, "Invalid option %s found while parsing options, ignore\n", AWord);
    } else {
        LogAV(AV_LOG_ERROR, "Invalid option found while parsing options, ignore\n");
    }
    return 0;
}

bool IsOptionWord(const char* AWord) {
    return AWord[0] == '-' && AWord[1] != '\0';
}

// What one option word came to: how many of the words after it it used, or an error. A fatal error
// ends the walk whatever the caller asked; any other ends it only when the caller stops on invalid words.
struct TWordOutcome {
    int used = 0;
    int error = 0;
    bool fatal = false;
};

// The one walk over command-line words: a word that is not an option is a stray word; each option word
// goes to AOnOption with its name and the word after it (null at the end). With ATrace every word is
// logged as it is read.
template <typename TOnOption>
int WalkOptionWords(int argc, const char* const* argv, bool AReturnOnInvalid, bool ATrace,
                    TOnOption&& AOnOption) {
    int index = 0;
    while (index < argc) {
        const char* word = argv[index++];
        if (ATrace) {
            LogAV(AV_LOG_DEBUG, "Reading option \"%s\" ... ", word);
        }
        if (!IsOptionWord(word)) {
            const int ret = StrayWord(word, AReturnOnInvalid);
            if (ret < 0) {
                return ret;
            }
            continue;
        }
        GOptionError.clear();
        const TWordOutcome outcome = AOnOption(word + 1, index < argc ? argv[index] : nullptr);
        if (outcome.error < 0) {
            if (outcome.fatal || AReturnOnInvalid) {
                return outcome.error;
            }
            continue;
        }
        index += outcome.used;
    }
    return 0;
}

const char* const kLevelNames[] = {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug"};
const int kLevelValues[] = {-8, 0, 8, 16, 24, 32, 40, 48};

void SetEngineLogLevel(int ALevel) {
    FFLogger().SetLogLevel(IntToLogLevel(ALevel));
}

}  // namespace

int parse_option(void* optctx, const char* opt, const char* arg, const TOptionDef* options) {
    bool negated = false;
    const TOptionDef* row = FindWithNoRule(options, opt, negated);
    if (negated) {
        arg = "0";
    } else if (row && (row->flags & OPT_BOOL)) {
        arg = "1";
    }
    if (!row) {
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
    const int ret = store_option_value(optctx, row, opt, arg ? arg : "");
    if (ret < 0) {
        return ret;
    }
    return (row->flags & HAS_ARG) ? 1 : 0;
}

int parse_options(void* optctx, int argc, const char* const* argv, const TOptionDef* options,
                  bool returnOnInvalid) {
    return WalkOptionWords(argc, argv, returnOnInvalid, false, [&](const char* AName, const char* ANext) {
        const int used = parse_option(optctx, AName, ANext, options);
        return used < 0 ? TWordOutcome{0, used, false} : TWordOutcome{used, 0, false};
    });
}

int parse_optgroup(void* optctx, TOptionGroup* g, const std::string& groupName, const std::string& groupArg,
                   int groupFlags, bool /*unused*/) {
    LogAV(AV_LOG_DEBUG, "Parsing a group of options: %s.\n", groupName.c_str());
    for (const TOption& option : g->opts) {
        const TOptionDef* row = option.opt;
        const char* help = row->help ? row->help : "";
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
        if (word[0] != '-') {
            ++index;
            continue;
        }
        const char* name = word + 1;
        bool negated = false;
        const TOptionDef* row = FindWithNoRule(options, name, negated);
        if ((!row && std::strcmp(name, optname) == 0) || (row && std::strcmp(row->name, optname) == 0)) {
            return index;
        }
        index += (row && (row->flags & HAS_ARG)) ? 2 : 1;
    }
    return -1;
}

int parse_loglevel(int argc, const char* const* argv, const TOptionDef* options) {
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
    if (!ff::av_parse_time || ff::av_parse_time(&value, timestr, is_duration ? 1 : 0) < 0) {
        throw EOptionError(Format("Invalid %s specification for \"%s\": \"%s\"",
                                  is_duration ? "duration" : "date", context, timestr));
    }
    return value;
}

int ffutils_read_file(const std::string& AFileName, std::vector<char>& ABuffer, int64_t& ALength) {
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
    const long length = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
    if (length < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        LogAV(AV_LOG_ERROR, "IO error\n");
        return -5;
    }
    try {
        ABuffer.assign(static_cast<size_t>(length) + 1, '\0');
    } catch (const std::exception&) {  // bad_alloc, or a length beyond what a buffer can hold
        ABuffer.clear();
        LogAV(AV_LOG_ERROR, "Could not allocate file buffer\n");
        return -12;
    }
    const size_t read = std::fread(ABuffer.data(), 1, static_cast<size_t>(length), file.get());
    if (read < static_cast<size_t>(length)) {
        ABuffer.clear();
        if (std::ferror(file.get())) {
            LogAV(AV_LOG_ERROR, "Error while reading file \"%s\"\n", AFileName.c_str());
            return -5;
        }
        return AVERROR_EOF;
    }
    ALength = static_cast<int64_t>(length) + 1;
    return 0;
}

int TFFOptions::parse_options(void* /*optctx*/, int argc, const char* const* argv, const TOptionDef* options,
                              const std::string& /*AUnused*/, bool returnOnInvalid) {
    LogAV(AV_LOG_DEBUG, "Parsing the options.\n");
    const auto collect = [this](const TOptionDef* ARow, const char* AName, const char* AArg) {
        TOptionGroup& group = (ARow->flags & OPT_PERFILE) ? Foctx.file_opts : Foctx.global_opts;
        group.opts.push_back(TOption{ARow, AName, AArg});
        LogAV(AV_LOG_DEBUG, "matched as option \"%s\" (%s) with argument \"%s\".\n", ARow->name,
              ARow->help ? ARow->help : "", AArg);
    };
    // A row of the table is collected; any other name goes to the dictionaries, or is a "no" row.
    const auto onOption = [&](const char* AName, const char* ANext) {
        const TOptionDef* row = lookup_option_row(options, AName);
        if (row->name) {
            const bool takesArg = row->flags & HAS_ARG;
            if (takesArg && !ANext) {
                LogAV(AV_LOG_ERROR, "Missing argument for option \"%s\".\n", AName);
                return TWordOutcome{0, kInvalid, true};
            }
            collect(row, AName, takesArg ? ANext : "1");
            return TWordOutcome{takesArg ? 1 : 0, 0, false};
        }
        if (ANext) {
            const int result = opt_default(AName, ANext);
            if (result >= 0) {
                LogAV(AV_LOG_DEBUG, "matched as AVOption \"%s\" with argument \"%s\".\n", AName, ANext);
                return TWordOutcome{1, 0, false};
            }
            if (result != AVERROR_OPTION_NOT_FOUND) {
                LogAV(AV_LOG_ERROR, "Error parsing option \"%s\" with argument \"%s\".\n", AName, ANext);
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
        return TWordOutcome{0, AVERROR_OPTION_NOT_FOUND, false};
    };
    const int ret = WalkOptionWords(argc, argv, returnOnInvalid, true, onOption);
    if (ret < 0) {
        return ret;
    }
    finish_group();
    LogAV(AV_LOG_DEBUG, "Finished parsing the options.\n");
    return 0;
}
