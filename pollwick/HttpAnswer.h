// What an HTTP answer tells the downloader: its header values and lengths, the byte range it carries and
// whether that is the range asked for, which version of the file it is, and what an error status means
// for the user and for another try. Pure functions of the answer's status and header lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pollwick {

// A header value without the blanks, tabs and line breaks at its ends. Not winutils::Trim, which also takes
// off control bytes: the client hands those over as the server sent them, and a value (a file name above
// all) that holds one must stay invalid.
std::string TrimBlanks(const std::string& s);

// A whole non-negative decimal number (blanks around it allowed); nothing for anything else.
std::optional<int64_t> ParseLength(const std::string& text);

// "content-range: bytes x-y/t" (a lower-cased line) as its three numbers; t is -1 when unknown ("*").
struct ContentRange {
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;
};
std::optional<ContentRange> ParseContentRange(const std::string& lowerLine);

// The first header line whose lower-cased form starts with lowerName ("etag:"); null when none does.
const std::string* FindHeader(const std::vector<std::string>& lines, const std::string& lowerName);
// That line's value with its blanks trimmed; empty when absent.
std::string HeaderValue(const std::vector<std::string>& lines, const std::string& lowerName);

// Which version of a file an answer carries: its validators and its whole length.
struct FileVersion {
    std::string etag;          // as sent, weak ones included; empty: none
    std::string lastModified;  // empty: none
    int64_t total = -1;        // -1: not told

    bool Known() const { return !etag.empty() || !lastModified.empty() || total >= 0; }
    // The validator a range request is made conditional on: the strong ETag, else Last-Modified.
    std::string IfRangeValue() const;
    // Another version than this one: a validator or the length that both name differs.
    bool DiffersFrom(const FileVersion& other) const;
    // The same validator as other names: the file did not change, whatever else the answer did.
    bool SameValidatorAs(const FileVersion& other) const;
};

// The version a 2xx answer carries: a range answer tells the whole length in its Content-Range, a whole
// answer in its Content-Length.
FileVersion VersionOf(long status, const std::vector<std::string>& lines);

// Whether a range answer is the range asked for: a 206 whose range starts at askedStart and ends at
// askedEnd, or earlier at the file's end (askedEnd -1: open to the end, which must then be reached).
bool RangeAnswerFits(long status, const std::optional<ContentRange>& range, int64_t askedStart,
                     int64_t askedEnd);

// False for the statuses after which asking again cannot help (401, 403, 404, ...).
bool ErrorAllowsRetry(int status);

// The user-readable text of an HTTP error status. Texts that ask for a report name supportEmail, or leave
// that sentence out when it is empty; other statuses get the generic text with the error code, the status
// and the server's message.
std::string HttpStatusText(int status, long errorCode, const std::string& message,
                           const std::string& supportEmail);

// Scheme, host and the "/" after the host; a URL without a path comes back whole.
std::string ServerPartOf(const std::string& url);

// The text of a string list made from body: every line, whatever its break, followed by CR LF.
std::string StringListText(const std::string& body);

}  // namespace pollwick
