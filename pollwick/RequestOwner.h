// What a request worker (RequestWorker.h) reports to and asks of the download it works for: the settings,
// the stop and the give-up, the version the probe found, the files the requests write and the progress
// totals. The worker knows nothing else of its download; the downloader (Downloader.h) implements this,
// and a part's worker reaches the rest of what a part needs through PartsOwner (DownloaderParts.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "platform/FileDescriptor.h"
#include "pollwick/DownloadSettings.h"
#include "pollwick/HttpAnswer.h"

namespace pollwick {

// What one request asks for.
struct DownloadRequest {
    std::string url;
    // Empty: the answer is read into memory (`content`); RequestOwner::kProbeName: the first two bytes
    // only, for the length; anything else: a file of that name.
    std::string saveToFilename;
    std::string sitePassword;  // with siteUserName, basic authentication when the user name is not empty
    std::string siteUserName;
    // A byte range is asked for when rangeStart >= 0 and rangeEnd > 0 (rangeEnd inclusive, as sent).
    int64_t rangeEnd = -1;
    int64_t rangeStart = -1;
};

// What it gave.
struct DownloadResult {
    bool ok = false;
    std::string savedPath;             // the file written
    std::string error;                 // user-readable, when it failed
    bool lastErrorAllowsRetry = true;  // false: asking again cannot help
    bool tempRedirect = false;         // redirected by a 302 or 307
    std::string redirectedTo;          // where a redirect led, made absolute
};

class RequestOwner {
public:
    static constexpr const char* kProbeName = "@DUMMY@";
    // No answer held in memory (the update check's, the probe's) is larger than this.
    static constexpr size_t kAnswerLimit = 1 << 20;
    // Broken requests of one part (or of one whole file) that did not move it forward enough, before the
    // download is given up. A request moved it forward enough when it brought kProgressBytes, or a
    // quarter of what was still missing when less than four times that was.
    static constexpr int kNoProgressLimit = 10;
    static constexpr int64_t kProgressBytes = 64 * 1024;
    // Pause before resuming a broken request: doubles from the first to the last value.
    static constexpr int kFirstBackOffMs = 100;
    static constexpr int kLastBackOffMs = 5000;

    // Why the whole download stops early, when it does: none, a part that kept breaking, a file that
    // changed on the server, or a transfer slower than the settings' minimum rate.
    enum class GiveUp { None, NoProgress, FileChanged, TooSlow };

    virtual ~RequestOwner() = default;

    virtual const DownloadSettings& Settings() const = 0;
    // A CA file trusted besides the system's CAs (empty: none).
    virtual std::string TrustedCAFile() const = 0;
    virtual const std::stop_token& StopToken() const = 0;
    bool StopRequested() const { return StopToken().stop_requested(); }
    // The give-up reason is set once; later reasons do not replace it.
    virtual void GiveUpDownload(GiveUp reason) = 0;
    virtual GiveUp GivenUp() const = 0;
    virtual std::string GiveUpText(GiveUp reason) const = 0;
    // The user-readable text of an HTTP error status.
    virtual std::string StatusErrorText(int status, long errorCode, const std::string& message) const = 0;

    // The version of the file that the download's first answer (the probe's) named; set by the probe.
    virtual const FileVersion& ProbedVersion() const = 0;
    virtual void SetProbedVersion(FileVersion version) = 0;

    // The download fetches in parts through threads (files then go into its private folder).
    virtual bool UsesThreads() const = 0;
    // Where a request's file goes.
    virtual std::filesystem::path TargetFolder() const = 0;
    // Opens the file name in the target folder for reading and writing, emptied with truncate; never
    // through a symbolic link. Invalid, with errno set, when that fails.
    virtual platform::FileDescriptor OpenTargetFile(const std::string& name, bool truncate) = 0;
    // Progress of the owner's own request.
    virtual void ReportProgress(int64_t total, int64_t done) = 0;
    // The owner's own request starts the totals anew.
    virtual void ResetPartsReceived() = 0;
    // Bytes that reached the download from any of its requests, for its minimum rate.
    virtual void NoteTransferred(int64_t bytes) = 0;
};

}  // namespace pollwick
