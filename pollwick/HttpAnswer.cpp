/*
 * Reads the answers to the download code's HTTP requests. Header lines arrive as raw "Name: value"
 * strings and are found by case-insensitive prefix. FindHeader and HeaderValue feed VersionOf,
 * which identifies a file by ETag, Last-Modified and total size so that a resumed download can be
 * checked against the earlier one. ParseContentRange and RangeAnswerFits judge whether a 206
 * answer covers the bytes asked for. ErrorAllowsRetry and HttpStatusText turn a failed status into
 * a retry decision and a user message.
 */
#include "pollwick/HttpAnswer.h"

#include <charconv>
#include <cstring>

#include "winutils/ConfigurationBase.h"
#include "winutils/Winutils_string.h"

namespace pollwick {

using winutils::LowerCase;

namespace {

// Appended, followed by the configured support address, to the messages for statuses the request
// itself may have caused.
const char* const kHint = "Please report this error including the link you are trying to monitor to ";

// The search resumes after the inserted text, so a replacement that contains from is not scanned
// again.
void ReplaceAllText(std::string& text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

// Blank or empty input gives an empty string.
std::string TrimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The whole trimmed text must be a non-negative decimal: " 42 " gives 42, while "", "12abc", "+5",
// "-1" and a value beyond int64_t give nullopt.
std::optional<int64_t> ParseLength(const std::string& text) {
    std::string t = TrimBlanks(text);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<ContentRange> ParseContentRange(const std::string& lowerLine) {
    std::string v = TrimBlanks(lowerLine.substr(std::strlen("content-range:")));
    if (!v.starts_with("bytes ")) {
        return std::nullopt;
    }
    v = TrimBlanks(v.substr(6));
    size_t dash = v.find('-');
    size_t slash = v.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) {
        return std::nullopt;
    }
    auto first = ParseLength(v.substr(0, dash));
    auto last = ParseLength(v.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    ContentRange r{*first, *last, -1};
    if (auto total = ParseLength(v.substr(slash + 1))) {
        r.total = *total;
    }
    return r;
}

// lowerName must be lower case and include the colon, so "etag:" cannot match a longer header name
// starting with "etag". With repeated headers the first wins.
const std::string* FindHeader(const std::vector<std::string>& lines, const std::string& lowerName) {
    for (const auto& line : lines) {
        if (LowerCase(line).starts_with(lowerName)) {
            return &line;
        }
    }
    return nullptr;
}

// A missing header and an empty value both give an empty string.
std::string HeaderValue(const std::vector<std::string>& lines, const std::string& lowerName) {
    const std::string* line = FindHeader(lines, lowerName);
    return line ? TrimBlanks(line->substr(lowerName.size())) : std::string();
}

// A weak ETag ("W/…") cannot serve as an If-Range validator, so Last-Modified is used instead,
// even when empty.
std::string FileVersion::IfRangeValue() const {
    return !etag.empty() && !etag.starts_with("W/") ? etag : lastModified;
}

// Only fields known on both sides count, so an ETag present on one side only, or a negative total,
// never makes versions differ. Example: ETags "a" and "b" differ, but "a" and "" do not.
bool FileVersion::DiffersFrom(const FileVersion& other) const {
    auto differ = [](const std::string& a, const std::string& b) {
        return !a.empty() && !b.empty() && a != b;
    };
    return differ(etag, other.etag) || differ(lastModified, other.lastModified) ||
           (total >= 0 && other.total >= 0 && total != other.total);
}

// Matches when other's ETag or Last-Modified is non-empty and equal to this one's; two versions
// with both fields empty never match.
bool FileVersion::SameValidatorAs(const FileVersion& other) const {
    return (!other.etag.empty() && etag == other.etag) ||
           (!other.lastModified.empty() && lastModified == other.lastModified);
}

FileVersion VersionOf(long status, const std::vector<std::string>& lines) {
    FileVersion v;
    v.etag = HeaderValue(lines, "etag:");
    v.lastModified = HeaderValue(lines, "last-modified:");
    // In a 206 answer Content-Length is only the part's length, so the file size comes from the
    // Content-Range total; a missing or unparsable range gives -1.
    if (status == 206) {
        const std::string* line = FindHeader(lines, "content-range:");
        auto range = line ? ParseContentRange(LowerCase(*line)) : std::nullopt;
        v.total = range ? range->total : -1;
    } else if (auto length = ParseLength(HeaderValue(lines, "content-length:"))) {
        v.total = *length;
    }
    return v;
}

// A negative askedEnd means an open-ended request. Asking 1000-: "1000-4999/5000" fits,
// "1000-1999/5000" does not. Asking 1000-1999: "1000-1999" fits, "1000-1499/1500" fits by ending
// the file, "1000-1499/5000" does not. An unknown total never counts as reaching the end.
bool RangeAnswerFits(long status, const std::optional<ContentRange>& range, int64_t askedStart,
                     int64_t askedEnd) {
    if (status != 206 || !range || range->first != askedStart) {
        return false;
    }
    const bool reachesFileEnd = range->total > 0 && range->last == range->total - 1;
    if (askedEnd >= 0) {
        return range->last <= askedEnd && (range->last == askedEnd || reachesFileEnd);
    }
    return reachesFileEnd;
}

// The listed statuses are not retried; every other value is, including 0 and the other 5xx codes.
bool ErrorAllowsRetry(int status) {
    switch (status) {
        case 401:
        case 402:
        case 403:
        case 404:
        case 407:
        case 409:
        case 410:
        case 413:
        case 414:
        case 415:
        case 416:
        case 417:
        case 502:
            return false;
        default:
            return true;
    }
}

// Known statuses get fixed texts, some with the hint. Any other status, and 0, gets the
// configurable "Error downloading page" text with the socket error code, plus the HTTP status and
// message only when status is non-zero.
std::string HttpStatusText(int status, long errorCode, const std::string& message,
                           const std::string& supportEmail) {
    // Without a configured address there is no one to report to: the sentence is left out.
    const std::string hint = supportEmail.empty() ? std::string() : kHint + supportEmail;
    switch (status) {
        case 400:
            return "Error 400, Bad Request. The request was not understood by the server. " + hint;
        case 401:
            return "Error 401, Unauthorized. You are not authorized to view this page.";
        case 402:
            return "Error 402, Payment Required";
        case 403:
            return "Error 403, Forbidden. The server understood the request, but refused to fulfill it.";
        case 404:
            return "Error 404, Not Found. The page does not exist.";
        case 405:
            return "Error 405, Method Not Allowed. The method specified in the Request-Line is not allowed "
                   "for "
                   "the resource identified by the Request-URI. " +
                   hint;
        case 406:
            return "Error 406, Not Accessible. Response cannot be sent in one of the acceptable formats. " +
                   hint;
        case 407:
            return "Error 407, Proxy Authentication Required. Please make sure your HTTP Proxy is configured "
                   "correctly in Setup -> Download.";
        case 408:
            return "Error 408, Request Timeout. Try again later.";
        case 409:
            return "Error 409, Conflict. The request could not be completed due to a conflict with the "
                   "current "
                   "state of the resource";
        case 410:
            return "Error 410, Gone. The requested resource is no longer available at the server and no "
                   "forwarding address is known. This condition is expected to be considered permanent.";
        case 411:
            return "Error 411, Length Required. The server refuses to accept the request without a defined "
                   "Content-Length. " +
                   hint;
        case 412:
            return "Error 412, Precondition Failed. The precondition given in one or more of the "
                   "request-header fields evaluated to false when it was tested on the server. " +
                   hint;
        case 413:
            return "Error 413, Request Entity Too Large. The server is refusing to process a request because "
                   "the request entity is larger than the server is willing or able to process. " +
                   hint;
        case 414:
            return "Error 414, Request Entity Too Large. The URL you are trying to monitor is too long.";
        case 415:
            return "Error 415, Unsupported Media Type. The server is refusing to service the request because "
                   "the entity of the request is in a format not supported by the requested resource for the "
                   "requested method. " +
                   hint;
        case 416:
            return "Error 416, Requested Range Not Satisfiable.";
        case 417:
            return "Error 417, Expectation Failed. The expectation given in an Expect request-header field "
                   "could not be met by this server, or, if the server is a proxy, the server has "
                   "unambiguous "
                   "evidence that the request could not be met by the next-hop server. " +
                   hint;
        case 500:
            return "Error 500, Internal Server Error. The server encountered an unexpected condition which "
                   "prevented it from fulfilling the request.";
        case 501:
            return "Error 501, Not Implemented. The server does not support the functionality required to "
                   "fulfill the request.";
        case 502:
            return "Error 502, Bad Gateway. The server, while acting as a gateway or proxy, received an "
                   "invalid "
                   "response from the upstream server it accessed in attempting to fulfill the request.";
        case 503:
            return "Error 503, Service Unavailable. The server is currently unable to handle the request due "
                   "to a temporary overloading or maintenance of the server. Please try again later.";
        case 504:
            return "Error 504, Gateway Timeout. The server, while acting as a gateway or proxy, did not "
                   "receive "
                   "a timely response from the upstream server specified by the URI (e.g. HTTP, FTP, LDAP) "
                   "or "
                   "some other auxiliary server (e.g. DNS) it needed to access in attempting to complete the "
                   "request. Please try again later.";
        case 505:
            return "Error 505, HTTP Version Not Supported. The server does not support, or refuses to "
                   "support, "
                   "the HTTP protocol version that was used in the request message. " +
                   hint;
        default:
            break;
    }
    std::string text =
        winutils::ConfigurationBase::GetText("DOWNLOADER_4", "Error downloading page. Error code:") +
        " Socket error #" + std::to_string(errorCode) + ". ";
    if (status != 0) {
        text += "HTTP status: " + std::to_string(status) + ". " + message;
    }
    return text;
}

// Ends every line with CRLF, the last one included, counting "\r\n", "\n" and a lone "\r" each as
// one break. Example: "a\nb" gives "a\r\nb\r\n"; "a\n\rb" has two breaks and gives
// "a\r\n\r\nb\r\n"; an empty body gives "".
std::string StringListText(const std::string& body) {
    std::string out;
    size_t i = 0;
    while (i < body.size()) {
        size_t e = body.find_first_of("\r\n", i);
        if (e == std::string::npos) {
            out.append(body, i, std::string::npos);
            out += "\r\n";
            break;
        }
        out.append(body, i, e - i);
        out += "\r\n";
        i = e + ((body[e] == '\r' && e + 1 < body.size() && body[e + 1] == '\n') ? 2 : 1);
    }
    return out;
}

std::string ServerPartOf(const std::string& url) {
    std::string work = url;
    ReplaceAllText(work, "http://", "HTTP___");
    ReplaceAllText(work, "https://", "HTTPS___");
    size_t cut = work.find('/');
    if (cut == std::string::npos) {
        cut = work.find('\\');
    }
    if (cut != std::string::npos) {
        work.resize(cut + 1);
    }
    ReplaceAllText(work, "HTTPS___", "https://");
    ReplaceAllText(work, "HTTP___", "http://");
    return work;
}

}  // namespace pollwick
