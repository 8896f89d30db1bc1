// Downloads from servers that change the file while it is fetched, cut every answer short or trickle, and
// onto disks that fill up: a file is only ever made of one version, and every failure says what happened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "tests/pollwick/DownloaderTestSupport.h"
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

// Without any validator a new length still tells that the file changed.
TEST_F(DownloadIntegrity, NewLengthWithoutValidatorsStartsOverToo) {
    const std::string b = RandomBytes(900000, 33);
    Serve("a.bin", RandomBytes(1000000, 32));
    Serve("b.bin", b);
    auto server = StartServer(ChangingRoute("a.bin", "b.bin", 3, R"(, "etag": "none", "last_modified": false)"));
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
};

void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

class FullPartsDisk : public DownloadIntegrity, public ::testing::WithParamInterface<DiskCase> {};

// The parts' folder fills up while the parts arrive, or while they are merged: the error names the cause
// and nothing is left on the disk.
TEST_P(FullPartsDisk, FailsNamingTheFullDiskAndLeavesNothing) {
    testsupport::SmallDisk disk(2 * kMiB);
    if (!disk.Inside()) {
        disk.RunThisTestInside();
        return;
    }
    cfg_->Preferences.PersonalFolder = disk.Folder().string() + "/";
    Serve("f.bin", RandomBytes(static_cast<size_t>(GetParam().size), 38));
    auto server = StartServer("{}");
    Downloader d(0, true, nullptr, nullptr, settings());
    DownloadResult r = Get(d, server->Url("/f.bin"), "f.bin");
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, HasSubstr(std::strerror(ENOSPC)));
    EXPECT_TRUE(r.savedPath.empty());
    EXPECT_TRUE(FilesBelow(disk.Folder()).empty());
}

INSTANTIATE_TEST_SUITE_P(Moments, FullPartsDisk,
                         ::testing::Values(DiskCase{"WhileThePartsArrive", 3 * kMiB},
                                           // The parts fit; the merged file beside them does not.
                                           DiskCase{"WhileThePartsAreMerged", 19 * kMiB / 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pollwick::testing
