// Downloads from servers that change the file while it is fetched, cut every answer short or trickle, and
// onto disks that fill up: a file is only ever made of one version, and every failure says what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "pollwick/PartsFolder.h"
#include "tests/pollwick/DownloaderTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SmallDisk.h"

namespace pollwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int64_t kMiB = 1024 * 1024;

class DownloadIntegrity : public DownloaderFixture {
protected:
    // Regular files anywhere below folder.
    static std::set<std::string> FilesBelow(const fs::path& folder) {
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->is_regular_file()) {
                names.insert(fs::relative(it->path(), folder).string());
            }
        }
        return names;
    }

    // The requests for path that asked for the length (the download's first answer).
    // The If-Range values of the part requests (all but the probes); every part request must carry one.
    static std::set<std::string> PartConditions(const std::vector<testsupport::LoggedRequest>& requests) {
        std::set<std::string> conditions;
        for (const auto& req : requests) {
            if (req.Header("range") != "bytes=0-1") {
                EXPECT_TRUE(req.HasHeader("if-range")) << req.Header("range");
                conditions.insert(req.Header("if-range"));
            }
        }
        return conditions;
    }

    static int Probes(const std::vector<testsupport::LoggedRequest>& requests) {
        int n = 0;
        for (const auto& r : requests) {
            n += r.Header("range") == "bytes=0-1" ? 1 : 0;
        }
        return n;
    }

    // A route whose file is version a for the first `requests` requests and version b after them.
    std::string ChangingRoute(const std::string& a, const std::string& b, int requests, const std::string& extra) {
        return R"({"/f.bin": {"versions": [{"file": ")" + a + R"(", "requests": )" + std::to_string(requests) +
               R"(}, {"file": ")" + b + R"("}])" + extra + "}}";
    }
};

struct ChangeCase {
    const char* name;
    const char* extra;           // more of the route: how the server names its versions
    const char* firstValidator;  // what the parts of the first version make their ranges conditional on
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangedFile : public DownloadIntegrity, public ::testing::WithParamInterface<ChangeCase> {};

// The file changes after the probe and two parts: the parts never mix the versions; the download starts
// over once and delivers the new version whole.
TEST_P(ChangedFile, DownloadStartsOverAndDeliversOnlyTheNewVersion) {
    const std::string a = RandomBytes(1000000, 30);
    const std::string b = RandomBytes(1000000, 31);  // the same length: only the validators tell
    Serve("a.bin", a);
    Serve("b.bin", b);
    auto server = StartServer(ChangingRoute("a.bin", "b.bin", 3, GetParam().extra));
    Downloader d(0, true, nullptr, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(testsupport::ReadFile(r.savedPath) == b);
    EXPECT_EQ(FilesBelow(TargetFolder(0)), (std::set<std::string>{"f.bin"}));

    const auto requests = server->RequestsFor("/f.bin");
    EXPECT_EQ(Probes(requests), 2);
    const std::set<std::string> conditions = PartConditions(requests);
    EXPECT_TRUE(conditions.count(GetParam().firstValidator)) << "the first version's parts";
    EXPECT_EQ(conditions.size(), 2u) << "each version's parts ask for their own version";
}

INSTANTIATE_TEST_SUITE_P(
    Validators, ChangedFile,
    ::testing::Values(ChangeCase{"StrongETag", "", "\"v0\""},
                      ChangeCase{"WeakETagGivesWayToLastModified", R"(, "etag": "weak")",
                                 "Mon, 01 Jan 2024 10:00:00 GMT"},
                      ChangeCase{"LastModifiedOnly", R"(, "etag": "none")", "Mon, 01 Jan 2024 10:00:00 GMT"},
                      // The new version's validator in a 206 answer tells the change.
                      ChangeCase{"ServerIgnoresIfRange", R"(, "if_range": "ignore")", "\"v0\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that run on through several parts: the file changes after the probe and the first two of them.
// The parts that the old version's answers brought are never merged with the new version's: the download
// starts over and delivers the new version whole, every part request conditional on its own version.
TEST_F(DownloadIntegrity, ChangeWhileAnswersRunOnThroughPartsStartsOverAndNeverMerges) {
    const std::string a = RandomBytes(7500000, 39);
    const std::string b = RandomBytes(7500000, 40);
    ASSERT_EQ(Downloader::Layout(7500000).size(), 10u);  // two parts in each thread's share
    Serve("a.bin", a);
    Serve("b.bin", b);
    auto server = StartServer(ChangingRoute("a.bin", "b.bin", 3, R"(, "rate": 4000000)"));
    Downloader d(0, true, nullptr, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(testsupport::ReadFile(r.savedPath) == b);
    EXPECT_EQ(FilesBelow(TargetFolder(0)), (std::set<std::string>{"f.bin"}));

    const auto requests = server->RequestsFor("/f.bin");
    EXPECT_EQ(Probes(requests), 2);
    const std::set<std::string> conditions = PartConditions(requests);
    EXPECT_EQ(conditions.size(), 2u) << "each version's parts ask for their own version";
}

// Without any validator the file comes in one plain request; a new length after the probe still tells that
// the file changed, and the download starts over.
TEST_F(DownloadIntegrity, NewLengthWithoutValidatorsStartsOverToo) {
    const std::string b = RandomBytes(900000, 33);
    Serve("a.bin", RandomBytes(1000000, 32));
    Serve("b.bin", b);
    auto server = StartServer(ChangingRoute("a.bin", "b.bin", 1, R"(, "etag": "none", "last_modified": false)"));
    Downloader d(0, true, nullptr, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(testsupport::ReadFile(r.savedPath) == b);
    EXPECT_EQ(Probes(server->RequestsFor("/f.bin")), 2);
}

// A file that changes again after the download started over: a clear error, nothing merged or left.
TEST_F(DownloadIntegrity, FileThatKeepsChangingFailsClearlyAndLeavesNothing) {
    std::string versions;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "v" + std::to_string(i % 2) + ".bin";
        versions += std::string(i ? ", " : "") + R"({"file": ")" + name + R"(", "requests": 2})";
    }
    Serve("v0.bin", RandomBytes(1000000, 34));
    Serve("v1.bin", RandomBytes(1000000, 35));
    auto server = StartServer(R"({"/f.bin": {"versions": [)" + versions + "]}}");
    RecordingProgress progress;
    Downloader d(0, true, &progress, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, HasSubstr("The file changed on the server"));
    EXPECT_THAT(r.error, HasSubstr("again"));
    EXPECT_TRUE(r.savedPath.empty());
    EXPECT_TRUE(FilesBelow(TargetFolder(0)).empty());
    EXPECT_EQ(Probes(server->RequestsFor("/f.bin")), Downloader::kVersionsTried);
}

// How the run that gives the file asks for it after its probe.
enum class Asks {
    OnePlainRequest,    // for the whole file, without a range
    EndingInOnePlain,   // parts that do not work out, then one plain request
    EveryByteInParts,   // nothing kept from before
    OnlyWhatIsMissing,  // the parts a dead run left are resumed: fewer bytes than the file holds
};

// What happens to what a killed run left before the next run starts (the damage a power cut, a full disk
// or another program leaves): to the proven part that holds the most bytes, to the file the parts went
// into, or to the folder.
enum class Damage {
    None,
    Zeros,       // 4096 bytes of the part become zeros, as unsynced data after a power cut
    Longer,      // the file gets bytes past its end
    MovedStart,  // the part's record names another first byte
    Symlink,     // the file is replaced by a link to another file that holds its bytes and more
    Cut,         // the file loses the second half of its last proven part, and what follows
    Aged,        // the whole folder was left more than a day ago
    HardLink,    // the file is replaced by a second name of another file that holds its bytes and more
    FifoPart,    // the file is replaced by a named pipe
    FifoRecord,  // the record is replaced by a named pipe
    OthersPart,  // the file becomes another user's
    ReadOnlyFolder,  // the folder loses its write rights (mode 555)
    OthersFolder,    // the folder becomes another user's
};

// The damage leaves the folder to the user's download, or makes it one that the download leaves alone.
bool LeavesFolderAlone(Damage damage) {
    return damage == Damage::ReadOnlyFolder || damage == Damage::OthersFolder;
}

// Another user than the one running the tests, for files that must not count as the user's own; none when
// files cannot be given away (not running as root).
std::optional<uid_t> OtherUser() {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    return uid_t{65534};
}

struct HostileCase {
    const char* name;
    const char* route;  // of "/f.bin"; a route with versions serves a.bin, then b.bin
    Asks asks;
    bool killedRunBefore;  // a run of the same download is killed half-way before this one starts
    Damage damage = Damage::None;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// Set in the process that runs the download which the test kills: the personal folder it downloads into.
constexpr const char* kKilledRunVariable = "POLLWICK_TEST_KILLED_RUN_FOLDER";

class HostileServer : public DownloadIntegrity, public ::testing::WithParamInterface<HostileCase> {
protected:
    // The download the other process runs until it is killed.
    void RunUntilKilled(const char* folder) {
        cfg_->Preferences.PersonalFolder = folder;
        const std::string url = std::getenv("POLLWICK_TEST_KILLED_RUN_URL");
        Downloader d(0, true, nullptr, nullptr, settings());
        Get(d, url, "old.bin");  // a name of its own, as an earlier offer's installer has
        std::_Exit(3);  // not killed in time: the parent's test fails on the exit code
    }

    // A part as a run's record proves it: the last line of each first byte, "<first> <length> <sum>".
    struct ProvenPart {
        int64_t first = 0;
        int64_t length = 0;
    };
    static std::map<int64_t, ProvenPart> ProvenParts(const fs::path& runFolder) {
        std::map<int64_t, ProvenPart> parts;
        std::istringstream lines(testsupport::ReadFile(runFolder / "record"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            ProvenPart part;
            std::string sum;
            if (fields >> part.first >> part.length >> sum) {
                parts[part.first] = part;
            }
        }
        return parts;
    }

    // The run folders below the download folders.
    std::vector<fs::path> RunFolders() const {
        std::vector<fs::path> folders;
        std::error_code ec;
        const fs::path temp = home_->Root() / "personal" / "temp";
        for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::end(it); it.increment(ec)) {
            if (it->path().filename().string().starts_with(".parts-")) {
                folders.push_back(it->path());
            }
        }
        return folders;
    }

    // Bytes the records of the run folders prove, in at least two parts (so that damage to one leaves
    // another); 0 before that.
    int64_t ProvenBytes() const {
        int64_t bytes = 0;
        size_t parts = 0;
        for (const fs::path& folder : RunFolders()) {
            for (const auto& [first, part] : ProvenParts(folder)) {
                bytes += part.length;
                ++parts;
            }
        }
        return parts >= 2 ? bytes : 0;
    }

    // The run folder's record with each line of the part that starts at first moved by shift bytes.
    static std::string RecordWithMovedStart(const fs::path& runFolder, int64_t first, int64_t shift) {
        std::istringstream lines(testsupport::ReadFile(runFolder / "record"));
        std::string record;
        std::string line;
        int moved = 0;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            int64_t lineFirst = 0;
            std::string rest;
            if (fields >> lineFirst && lineFirst == first && std::getline(fields, rest)) {
                line = std::to_string(first + shift) + rest;
                ++moved;
            }
            record += line + "\n";
        }
        EXPECT_GT(moved, 0) << "a proof of the part starting at " << first;
        return record;
    }

    // Damages what the killed run left as damage says; returns a byte of the file that the damaged part
    // held and that must be fetched again (-1: none to check).
    int64_t DamageDeadRun(Damage damage) {
        const auto folders = RunFolders();
        if (damage == Damage::None || folders.size() != 1) {
            EXPECT_TRUE(damage == Damage::None) << "one dead run's folder to damage";
            return -1;
        }
        const fs::path folder = folders.front();
        if (damage == Damage::FifoRecord) {
            fs::remove(folder / "record");
            EXPECT_EQ(mkfifo((folder / "record").c_str(), 0600), 0) << std::strerror(errno);
            fifos_.push_back(folder / "record");
            return -1;
        }
        if (LeavesFolderAlone(damage)) {
            if (damage == Damage::ReadOnlyFolder) {
                fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            } else {
                EXPECT_EQ(lchown(folder.c_str(), *OtherUser(), *OtherUser()), 0) << std::strerror(errno);
            }
            for (const auto& entry : fs::directory_iterator(folder)) {
                leftAlone_[entry.path()] = testsupport::ReadFile(entry.path());
            }
            return -1;
        }
        if (damage == Damage::Aged) {
            const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
            for (const auto& entry : fs::directory_iterator(folder)) {
                fs::last_write_time(entry.path(), old);
            }
            fs::last_write_time(folder, old);
            return -1;
        }
        ProvenPart largest;
        ProvenPart last;
        for (const auto& [first, part] : ProvenParts(folder)) {
            largest = part.length > largest.length ? part : largest;
            last = part;
        }
        EXPECT_GE(largest.length, 16 * 1024) << "a proven part to damage";
        const fs::path file = folder / PartsFolder::kFileName;
        std::string bytes = testsupport::ReadFile(file);
        switch (damage) {
            case Damage::Zeros:
                bytes.replace(static_cast<size_t>(largest.first) + 8192, 4096, std::string(4096, '\0'));
                testsupport::WriteFile(file, bytes);
                return largest.first + 8192;
            case Damage::Longer:
                testsupport::WriteFile(file, bytes + RandomBytes(100000, 7));
                return -1;
            case Damage::MovedStart:
                // Every proof of the part moves: an earlier, shorter one left in place would still prove
                // the part's first bytes.
                testsupport::WriteFile(folder / "record", RecordWithMovedStart(folder, largest.first, 4096));
                return largest.first;
            case Damage::Symlink: {
                // A file that starts with the part's very bytes: a run that followed the link would find
                // them proven, keep them and cut the file it links to at the proven length.
                const fs::path elsewhere = home_->Root() / "elsewhere.bin";
                elsewhereBytes_ = bytes + RandomBytes(100000, 8);
                testsupport::WriteFile(elsewhere, elsewhereBytes_);
                fs::remove(file);
                fs::create_symlink(elsewhere, file);
                return largest.first;
            }
            case Damage::Cut:
                // The parts before it keep their bytes.
                fs::resize_file(file, static_cast<uintmax_t>(last.first + last.length / 2));
                return last.first + last.length / 2;
            case Damage::HardLink: {
                // As the link above, but a second name of the file: a run that took it for its part would
                // cut the file itself.
                const fs::path elsewhere = home_->Root() / "elsewhere.bin";
                elsewhereBytes_ = bytes + RandomBytes(5000, 8);
                testsupport::WriteFile(elsewhere, elsewhereBytes_);
                fs::remove(file);
                fs::create_hard_link(elsewhere, file);
                return largest.first;
            }
            case Damage::FifoPart:
                fs::remove(file);
                EXPECT_EQ(mkfifo(file.c_str(), 0600), 0) << std::strerror(errno);
                fifos_.push_back(file);
                return largest.first;
            case Damage::OthersPart:
                EXPECT_EQ(lchown(file.c_str(), *OtherUser(), *OtherUser()), 0) << std::strerror(errno);
                return largest.first;
            case Damage::None:
            case Damage::Aged:
            case Damage::FifoRecord:
            case Damage::ReadOnlyFolder:
            case Damage::OthersFolder:
                break;
        }
        return -1;
    }

    std::string elsewhereBytes_;  // the file a damaged part links to
    std::map<fs::path, std::string> leftAlone_;  // what a folder that must be left alone held
    std::vector<fs::path> fifos_;                // named pipes put in a dead run's folder

    // A download blocked in opening one of the named pipes gets an end of file, so that a failing test
    // ends instead of hanging.
    void ReleaseFifos() {
        for (const fs::path& fifo : fifos_) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ADD_FAILURE() << "a download waited at the named pipe " << fifo;
                close(fd);
            }
        }
    }

    // Bytes of the file written in the run folders of dead or live runs below the download folders: in
    // blocks of 4 KiB that are not all zeros (the file the parts go into has its whole length at once).
    int64_t PartBytes() const {
        constexpr size_t kBlock = 4096;
        int64_t bytes = 0;
        std::error_code ec;
        const fs::path temp = home_->Root() / "personal" / "temp";
        for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::end(it); it.increment(ec)) {
            std::error_code typeError;
            const std::string name = it->path().filename().string();
            if (it->path().string().find("/.parts-") == std::string::npos || !it->is_regular_file(typeError) ||
                name == "version" || name == "record") {
                continue;
            }
            const std::string content = testsupport::ReadFile(it->path());
            for (size_t at = 0; at < content.size(); at += kBlock) {
                const std::string_view block = std::string_view(content).substr(at, kBlock);
                if (block.find_first_not_of('\0') != std::string_view::npos) {
                    bytes += static_cast<int64_t>(block.size());
                }
            }
        }
        return bytes;
    }

    // The bytes that the ranges of requests ask for, in a file of size bytes (the probe's included); each
    // request must ask for a range.
    static int64_t BytesAskedFor(const std::vector<testsupport::LoggedRequest>& requests, int64_t size) {
        int64_t bytes = 0;
        for (const auto& req : requests) {
            const std::string range = req.Header("range");
            EXPECT_TRUE(range.starts_with("bytes=")) << "only ranges: " << range;
            if (range.starts_with("bytes=")) {
                const int64_t first = std::stoll(range.substr(6));
                const int64_t last = std::min<int64_t>(std::stoll(range.substr(range.find('-') + 1)), size - 1);
                bytes += last - first + 1;
            }
        }
        return bytes;
    }

    // Another process starts the download and is killed with SIGKILL once its parts hold some bytes, and
    // with proven the record proves some.
    void KillARunHalfWay(const std::string& url, bool proven) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
        const std::string personal = (home_->Root() / "personal").string() + "/";
        testsupport::ScopedEnv folder(kKilledRunVariable, personal);
        testsupport::ScopedEnv address("POLLWICK_TEST_KILLED_RUN_URL", url);
        testsupport::ChildProcess run({fs::read_symlink("/proc/self/exe").string(), filter});
        ASSERT_TRUE(run.Started());
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((PartBytes() < 256 * 1024 || (proven && ProvenBytes() < 256 * 1024)) &&
               !run.WaitForExit(std::chrono::milliseconds(20))) {
            ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the killed run never got its parts";
        }
        ASSERT_EQ(kill(run.Pid(), SIGKILL), 0) << "the run ended before it was killed";
        EXPECT_EQ(run.WaitForExit(std::chrono::seconds(30)), 128 + SIGKILL);
        ASSERT_GE(PartBytes(), 256 * 1024) << "what the dead run left";
    }
};

// Servers that behave as real ones do, each ending in the right file of one version, or a clear error;
// never a file made of two versions, and no part folder left behind, a dead run's included.
TEST_P(HostileServer, GivesOneWholeVersionAndLeavesNoParts) {
    if (const char* folder = std::getenv(kKilledRunVariable)) {
        RunUntilKilled(folder);
    }
    const HostileCase& c = GetParam();
    if ((c.damage == Damage::OthersPart || c.damage == Damage::OthersFolder) && !OtherUser()) {
        GTEST_SKIP() << "files can be given to another user only by root";
    }
    const std::string a = RandomBytes(3 * kMiB, 41);
    const std::string b = RandomBytes(3 * kMiB, 42);  // the same length: only the bytes differ
    Serve("f.bin", a);
    Serve("a.bin", a);
    Serve("b.bin", b);
    auto server = StartServer(std::string(R"({"/f.bin": )") + c.route + "}");
    int64_t damagedByte = -1;
    if (c.killedRunBefore) {
        // Only a run that a later one may resume proves its parts.
        KillARunHalfWay(server->Url("/f.bin"), c.asks == Asks::OnlyWhatIsMissing || c.damage != Damage::None);
        damagedByte = DamageDeadRun(c.damage);
    }
    const size_t before = server->RequestsFor("/f.bin").size();
    const int64_t sentBefore = server->BodyBytesSent("/f.bin");
    DownloadResult r;
    {
        Downloader d(0, true, nullptr, nullptr, settings());
        std::stop_source stop;
        d.SetStopToken(stop.get_token());
        auto running = std::async(std::launch::async, [&] { return Get(d, server->Url("/f.bin"), "f.bin"); });
        if (running.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            stop.request_stop();
            ReleaseFifos();
        }
        r = running.get();
    }
    ASSERT_TRUE(r.ok) << r.error;
    const std::string got = testsupport::ReadFile(r.savedPath);
    EXPECT_TRUE(got == a || got == b) << "one version, whole";
    std::set<std::string> expectedFiles{"temp/0/f.bin"};
    for (const auto& [file, bytes] : leftAlone_) {
        expectedFiles.insert(fs::relative(file, home_->Root() / "personal").string());
        EXPECT_TRUE(testsupport::ReadFile(file) == bytes) << "left as it was: " << file;
    }
    EXPECT_EQ(FilesBelow(home_->Root() / "personal"), expectedFiles);
    if (c.damage == Damage::Symlink || c.damage == Damage::HardLink) {
        EXPECT_TRUE(testsupport::ReadFile(home_->Root() / "elsewhere.bin") == elsewhereBytes_)
            << "the link's target stays as it was";
    }
    if (c.damage == Damage::ReadOnlyFolder) {
        for (const auto& [file, bytes] : leftAlone_) {
            fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::add);  // for the clean-up
        }
    }

    const auto all = server->RequestsFor("/f.bin");
    const std::vector<testsupport::LoggedRequest> requests(all.begin() + static_cast<long>(before), all.end());
    std::printf("%s: %zu requests\n", c.name, requests.size());
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header("range"), "bytes=0-1") << "the probe";
    const auto size = static_cast<int64_t>(a.size());
    switch (c.asks) {
        case Asks::OnePlainRequest:
            EXPECT_EQ(requests.size(), 2u) << "the probe, then one plain request";
            [[fallthrough]];
        case Asks::EndingInOnePlain:
            EXPECT_FALSE(requests.back().HasHeader("range")) << "the last request is a plain one";
            break;
        case Asks::EveryByteInParts:
            EXPECT_GE(BytesAskedFor(requests, size), size);
            EXPECT_GE(server->BodyBytesSent("/f.bin") - sentBefore, size);
            break;
        case Asks::OnlyWhatIsMissing:
            // The requests may ask for more than they bring: an answer ends where another thread took over.
            BytesAskedFor(requests, size);
            EXPECT_LT(server->BodyBytesSent("/f.bin") - sentBefore, size);
            break;
    }
    if (damagedByte >= 0) {
        EXPECT_TRUE(std::any_of(requests.begin() + 1, requests.end(), [&](const testsupport::LoggedRequest& req) {
            const std::string range = req.Header("range");
            const int64_t first = std::stoll(range.substr(6));
            const int64_t last = std::stoll(range.substr(range.find('-') + 1));
            return first <= damagedByte && damagedByte <= last;
        })) << "the damaged part's bytes are fetched again: byte " << damagedByte;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileServer,
    ::testing::Values(
        // No ETag, no Last-Modified, and the file changes after the probe and the first part, keeping its
        // length: no range answer could be tied to a version.
        HostileCase{"NoValidatorSameLengthChange",
                    R"({"versions": [{"file": "a.bin", "requests": 2}, {"file": "b.bin"}], "etag": "none",
                        "last_modified": false})",
                    Asks::OnePlainRequest, false},
        // Ranges honoured for the probe and the first part only, then the whole unchanged file.
        HostileCase{"RangeHonouredOnlyFirstNoValidator",
                    R"({"ranges_honoured": 2, "etag": "none", "last_modified": false})", Asks::OnePlainRequest,
                    false},
        HostileCase{"RangeHonouredOnlyFirst", R"({"ranges_honoured": 2})", Asks::EndingInOnePlain, false},
        HostileCase{"RangeHonouredOnlyFirstWeakValidator", R"({"ranges_honoured": 2, "etag": "weak"})",
                    Asks::EndingInOnePlain, false},
        // Every range closes a byte short, and the one-byte range that follows is answered with no bytes.
        HostileCase{"EmptyShortRanges", R"({"short_by_one": true})", Asks::EndingInOnePlain, false},
        HostileCase{"EmptyShortRangesNoValidator", R"({"short_by_one": true, "etag": "none",
                                                      "last_modified": false})",
                    Asks::OnePlainRequest, false},
        // A run killed half-way, then a new run: the dead run's parts are not kept for good.
        HostileCase{"RunKilledHalfWayThenNewRun", R"({"rate": 200000})", Asks::OnlyWhatIsMissing, true},
        // Without a strong ETag nothing proves the dead run's parts of the same version: they are removed.
        HostileCase{"RunKilledHalfWayThenNewRunWithoutETag", R"({"rate": 200000, "etag": "none"})",
                    Asks::EveryByteInParts, true},
        // What the killed run left is damaged before the new run: only the parts that match their record
        // are kept, and the rest is fetched again; a file the parts went into that no run could have made
        // is never read, cut or kept, and every byte is fetched anew.
        HostileCase{"DeadRunPartWithZeros", R"({"rate": 200000})", Asks::OnlyWhatIsMissing, true, Damage::Zeros},
        HostileCase{"DeadRunFileLongerThanTheDownload", R"({"rate": 200000})", Asks::OnlyWhatIsMissing, true,
                    Damage::Longer},
        HostileCase{"DeadRunRecordWithMovedStart", R"({"rate": 200000})", Asks::OnlyWhatIsMissing, true,
                    Damage::MovedStart},
        HostileCase{"DeadRunFileReplacedByLink", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::Symlink},
        HostileCase{"DeadRunFileCut", R"({"rate": 200000})", Asks::OnlyWhatIsMissing, true, Damage::Cut},
        // Files that no run made are never opened, cut or renamed through, and never kept.
        HostileCase{"DeadRunFileReplacedByHardLink", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::HardLink},
        HostileCase{"DeadRunFileReplacedByNamedPipe", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::FifoPart},
        HostileCase{"DeadRunRecordReplacedByNamedPipe", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::FifoRecord},
        HostileCase{"DeadRunFileOfAnotherUser", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::OthersPart},
        // A folder that cannot be used is left as it is; the download starts in a new one.
        HostileCase{"DeadRunFolderReadOnly", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::ReadOnlyFolder},
        HostileCase{"DeadRunFolderOfAnotherUser", R"({"rate": 200000})", Asks::EveryByteInParts, true,
                    Damage::OthersFolder},
        // A run that died more than a day ago is not resumed: its folder is removed and every byte fetched.
        HostileCase{"DeadRunOlderThanADay", R"({"rate": 200000})", Asks::EveryByteInParts, true, Damage::Aged},
        // Nor does a half of one plain request stay.
        HostileCase{"RunKilledHalfWayThroughOnePlainRequest",
                    R"({"rate": 1000000, "etag": "none", "last_modified": false})", Asks::OnePlainRequest, true}),
    [](const auto& info) { return std::string(info.param.name); });

class DeadRunFolderStop : public HostileServer {};

// A stop ends a download that resumes a dead run's folder promptly, whatever the folder holds: nothing in
// it is opened in a way that could wait for good (here named pipes where the run reads its record and
// parts).
TEST_F(DeadRunFolderStop, EndsPromptlyWhateverTheFolderHolds) {
    if (const char* folder = std::getenv(kKilledRunVariable)) {
        RunUntilKilled(folder);
    }
    Serve("f.bin", RandomBytes(3 * kMiB, 43));
    // Slow enough that the resumed run is still fetching when it is stopped.
    auto server = StartServer(R"({"/f.bin": {"rate": 100000}})");
    KillARunHalfWay(server->Url("/f.bin"), false);
    const auto folders = RunFolders();
    ASSERT_EQ(folders.size(), 1u);
    for (const char* name : {"record", PartsFolder::kFileName}) {
        const fs::path fifo = folders.front() / name;
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        fifos_.push_back(fifo);
    }

    RecordingProgress progress;
    Downloader d(0, true, &progress, nullptr, settings());
    std::stop_source stop;
    d.SetStopToken(stop.get_token());
    auto running = std::async(std::launch::async, [&] { return Get(d, server->Url("/f.bin"), "f.bin"); });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (progress.done() == 0 && running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < bound) {
    }
    const bool fetching = progress.done() > 0;
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    const bool ended = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        ReleaseFifos();
    }
    const DownloadResult r = running.get();
    std::printf("ended %lld ms after the stop\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - asked)
                                           .count()));
    EXPECT_TRUE(fetching) << "the resumed run never got past the dead run's folder";
    EXPECT_TRUE(ended) << "the stop did not end the download";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Cancelled");
    EXPECT_EQ(FilesBelow(home_->Root() / "personal"), std::set<std::string>{});
}

// A part folder whose run lives, in this process or another, is never taken for a dead run's.
TEST_F(DownloadIntegrity, PartFoldersOfLiveRunsStayAndOnlyDeadOnesGo) {
    const fs::path temp = home_->Root() / "personal" / "temp";
    std::string error;
    auto live = PartsFolder::Create(temp / "0", "", error);
    ASSERT_TRUE(live) << error;
    testsupport::WriteFile(live->Path() / "0", "part");
    // A folder another process holds, as a live run of another program instance does.
    const fs::path other = temp / "1" / ".parts-other1";
    fs::create_directories(other);
    testsupport::ChildProcess holder(
        {"python3", "-c",
         "import fcntl, os, sys, time\n"
         "fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX)\n"
         "time.sleep(120)\n",
         other.string()});
    ASSERT_TRUE(holder.Started());
    // What a killed run left: nobody holds its lock.
    const fs::path dead = temp / "0" / ".parts-dead01";
    fs::create_directories(dead);
    testsupport::WriteFile(dead / "3", std::string(1000, 'x'));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The holder takes its lock a moment after it starts: wait until the folder is held.
    while (true) {
        testsupport::ChildProcess probe({"flock", "-n", other.string(), "true"});
        if (probe.WaitForExit(std::chrono::seconds(60)) == 1) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the holder never held the folder";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    EXPECT_EQ(PartsFolder::RemoveDeadRuns(temp), 1);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live->Path() / "0"));
    EXPECT_TRUE(fs::exists(other));
    const fs::path livePath = live->Path();
    live.reset();
    EXPECT_FALSE(fs::exists(livePath)) << "a run removes its own folder as it ends";
}

// A dead run's record is not trusted: a line whose piece would end past the file keeps nothing, however
// large its numbers (their sum must not wrap round), while a line that matches its part inside the file
// is kept.
TEST_F(DownloadIntegrity, RecordLinesReachingPastTheFileKeepNothing) {
    const fs::path temp = home_->Root() / "personal" / "temp" / "0";
    const fs::path dead = temp / ".parts-dead02";
    fs::create_directories(dead);
    const std::string version = "\"v1\" 100000";
    const int64_t size = 100000;
    testsupport::WriteFile(dead / "version", version + "\n");
    const std::string bytes = RandomBytes(4096, 9);
    // The file holds the bytes at its start, and again where the second line says a piece ends past it.
    std::string file = bytes + std::string(static_cast<size_t>(size) - 100 - bytes.size(), '\0') + bytes;
    testsupport::WriteFile(dead / PartsFolder::kFileName, file);
    const std::vector<int64_t> firsts = {
        std::numeric_limits<int64_t>::max() - 100,  // first plus length wraps round
        size - 100,                                 // ends past the download's length
        0,                                          // inside the file: kept
    };
    std::string record;
    for (const int64_t first : firsts) {
        PartProof proof(first);
        proof.Add(bytes.data(), bytes.size());
        char sum[17];
        std::snprintf(sum, sizeof sum, "%016" PRIx64, proof.Sum());
        record += std::to_string(first) + " " + std::to_string(proof.Length()) + " " + sum + "\n";
    }
    testsupport::WriteFile(dead / "record", record);

    auto adopted = PartsFolder::AdoptDeadRun(temp, version);
    ASSERT_TRUE(adopted);
    const auto pieces = adopted->TakePieces(size);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].First(), 0);
    EXPECT_EQ(pieces[0].Length(), 4096);
}

// How the file of a live run's folder is changed behind its back before it is moved into place.
enum class Swap { None, HardLink, Symlink, NewFile, Shorter };

struct SwapCase {
    const char* name;
    Swap swap;
};

void PrintTo(const SwapCase& c, std::ostream* os) {
    *os << c.name;
}

class SwappedFile : public DownloadIntegrity, public ::testing::WithParamInterface<SwapCase> {};

// Only the very file the parts went into, whole and with no other name, is moved into place: anything put
// in its stead stays where it is, and a file elsewhere that it names is left as it was.
TEST_P(SwappedFile, OnlyTheFileThePartsWentIntoIsMovedIntoPlace) {
    const fs::path temp = home_->Root() / "personal" / "temp" / "0";
    std::string error;
    auto folder = PartsFolder::Create(temp, "", error);
    ASSERT_TRUE(folder) << error;
    const int64_t size = 100000;
    ASSERT_TRUE(folder->PrepareFile(size, error)) << error;
    const std::string bytes = RandomBytes(static_cast<size_t>(size), 10);
    {
        platform::FileDescriptor fd = folder->OpenFile();
        ASSERT_TRUE(fd.Valid());
        ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
    }
    const fs::path file = folder->Path() / PartsFolder::kFileName;
    const fs::path elsewhere = home_->Root() / "elsewhere.bin";
    const std::string elsewhereBytes = RandomBytes(static_cast<size_t>(size), 11);
    testsupport::WriteFile(elsewhere, elsewhereBytes);
    switch (GetParam().swap) {
        case Swap::None:
            break;
        case Swap::HardLink:
            fs::create_hard_link(file, elsewhere.string() + ".link");  // the file gets a second name
            break;
        case Swap::Symlink:
            fs::remove(file);
            fs::create_symlink(elsewhere, file);
            break;
        case Swap::NewFile:
            fs::remove(file);
            testsupport::WriteFile(file, elsewhereBytes);
            break;
        case Swap::Shorter:
            fs::resize_file(file, static_cast<uintmax_t>(size - 1));
            break;
    }
    const fs::path final = temp / "f.bin";
    const bool moved = folder->MoveFileTo(final, size, error);
    EXPECT_EQ(moved, GetParam().swap == Swap::None) << error;
    if (moved) {
        EXPECT_TRUE(testsupport::ReadFile(final) == bytes);
    } else {
        EXPECT_EQ(error, "Error downloading page. A part of the file did not arrive whole.");
        EXPECT_FALSE(fs::exists(final));
    }
    EXPECT_TRUE(testsupport::ReadFile(elsewhere) == elsewhereBytes) << "left as it was";
    folder.reset();
    EXPECT_EQ(FilesBelow(temp), moved ? std::set<std::string>{"f.bin"} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedFile,
                         ::testing::Values(SwapCase{"Untouched", Swap::None},
                                           SwapCase{"GivenASecondName", Swap::HardLink},
                                           SwapCase{"ReplacedByALink", Swap::Symlink},
                                           SwapCase{"ReplacedByAnotherFile", Swap::NewFile},
                                           SwapCase{"Cut", Swap::Shorter}),
                         [](const auto& info) { return std::string(info.param.name); });

class CutAnswers : public DownloadIntegrity, public ::testing::WithParamInterface<int> {};

// A server that closes every answer after a half (or a third) of it: each request still moves its part
// forward by a good share of what is left, so the download goes on to the end.
TEST_P(CutAnswers, EveryAnswerCutShortStillGivesTheWholeFile) {
    const std::string data = RandomBytes(3 * kMiB, 36);
    Serve("f.bin", data);
    auto server = StartServer(R"({"/f.bin": {"cut_fraction": )" + std::to_string(GetParam()) +
                              R"(, "break_min_body": 2}})");
    cfg_->Preferences.Attempts = 3;
    Downloader d(0, true, nullptr, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(testsupport::ReadFile(r.savedPath) == data);
    std::printf("answers cut to 1/%d: %zu requests\n", GetParam(), server->RequestsFor("/f.bin").size());
}

INSTANTIATE_TEST_SUITE_P(Fractions, CutAnswers, ::testing::Values(2, 3));

struct RateCase {
    const char* name;
    int serverRate;     // bytes a second
    int windowSeconds;  // of the minimum rate, 1024 bytes a second
    bool ok;
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class MinimumRate : public DownloadIntegrity, public ::testing::WithParamInterface<RateCase> {};

TEST_P(MinimumRate, TricklingServerFailsClearlyAndASlowButSteadyOneFinishes) {
    const std::string data = RandomBytes(600000, 37);
    Serve("f.bin", data);
    auto server = StartServer(R"({"/f.bin": {"rate": )" + std::to_string(GetParam().serverRate) + "}}");
    DownloadSettings s = settings();
    s.minimumRateWindowSeconds = GetParam().windowSeconds;
    Downloader d(0, true, nullptr, nullptr, s);
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    ASSERT_EQ(r.ok, GetParam().ok) << r.error;
    if (r.ok) {
        EXPECT_TRUE(testsupport::ReadFile(r.savedPath) == data);
    } else {
        EXPECT_EQ(r.error, "Error downloading page. The server sent less than 1024 bytes a second for " +
                               std::to_string(GetParam().windowSeconds) + " seconds.");
        EXPECT_TRUE(FilesBelow(TargetFolder(0)).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, MinimumRate,
                         ::testing::Values(RateCase{"OneByteASecond", 1, 2, false},
                                           RateCase{"SlowButSteady", 100000, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DownloadSettingsDefaults, MinimumRateIsOneKibibyteASecondOverAMinute) {
    const DownloadSettings s;
    EXPECT_EQ(s.minimumRateBytesPerSecond, 1024);
    EXPECT_EQ(s.minimumRateWindowSeconds, 60);
}

struct DiskCase {
    const char* name;
    int64_t size;  // of the file, on a disk of 2 MiB
    bool fits;
};

void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

class FullPartsDisk : public DownloadIntegrity, public ::testing::WithParamInterface<DiskCase> {};

// A file larger than the disk fails before any part arrives: the error names the cause and nothing is left
// on the disk. One that fits the disk arrives whole: its parts go into the one file, never copied.
TEST_P(FullPartsDisk, FailsNamingTheFullDiskAndLeavesNothingUnlessTheFileFits) {
    testsupport::SmallDisk disk(2 * kMiB);
    if (!disk.Inside()) {
        disk.RunThisTestInside();
        return;
    }
    cfg_->Preferences.PersonalFolder = disk.Folder().string() + "/";
    const std::string data = RandomBytes(static_cast<size_t>(GetParam().size), 38);
    Serve("f.bin", data);
    auto server = StartServer("{}");
    Downloader d(0, true, nullptr, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    ASSERT_EQ(r.ok, GetParam().fits) << r.error;
    if (r.ok) {
        EXPECT_TRUE(testsupport::ReadFile(r.savedPath) == data);
        EXPECT_EQ(FilesBelow(disk.Folder()), std::set<std::string>{"temp/0/f.bin"});
    } else {
        EXPECT_THAT(r.error, HasSubstr(std::strerror(ENOSPC)));
        EXPECT_TRUE(r.savedPath.empty());
        EXPECT_TRUE(FilesBelow(disk.Folder()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, FullPartsDisk,
                         ::testing::Values(DiskCase{"LargerThanTheDisk", 3 * kMiB, false},
                                           // The parts fit, and a copy of them beside them would not.
                                           DiskCase{"FitsOnce", 19 * kMiB / 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pollwick::testing
