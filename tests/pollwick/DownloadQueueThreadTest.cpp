// Where a worker puts a downloaded file.
#include "pollwick/DownloadQueueThread.h"

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace pollwick {
namespace {

namespace fs = std::filesystem;

// folder() is "dest" with a trailing slash and is never made by the fixture. source writes "new"
// under "src", and existing writes "old" into the destination folder.
class DestinationName : public ::testing::Test {
protected:
    std::string folder() const { return (dir_.Path() / "dest").string() + "/"; }
    std::string source(const std::string& name) {
        const fs::path path = dir_.Path() / "src" / name;
        testsupport::WriteFile(path, "new");
        return path.string();
    }
    void existing(const std::string& name) { testsupport::WriteFile(fs::path(folder()) / name, "old"); }

    testsupport::TempDir dir_;
};

// The destination folder does not exist before the call, and the call creates it.
TEST_F(DestinationName, FreeNameIsTakenAsItIsAndTheFolderIsMade) {
    std::string error;
    std::string destination;
    ASSERT_TRUE(DownloadQueueThread::getDestinationName(source("Setup.bin"), ".bin", error, destination, true,
                                                        folder()));
    EXPECT_EQ(destination, folder() + "Setup.bin");
    EXPECT_TRUE(fs::is_directory(folder()));
}

// With overwrite on, the name stays the same and the old file is already gone when the call
// returns.
TEST_F(DestinationName, ExistingFileIsReplacedWhenOverwriteIsOn) {
    existing("Setup.bin");
    std::string error;
    std::string destination;
    ASSERT_TRUE(DownloadQueueThread::getDestinationName(source("Setup.bin"), ".bin", error, destination, true,
                                                        folder()));
    EXPECT_EQ(destination, folder() + "Setup.bin");
    EXPECT_FALSE(fs::exists(destination));
}

// Without overwrite, Setup.bin being taken gives Setup_1.bin, and once that is taken too the next
// call gives Setup_2.bin. The old file keeps its content.
TEST_F(DestinationName, WithoutOverwriteTheFirstFreeNumberedNameIsChosen) {
    existing("Setup.bin");
    std::string error;
    std::string destination;
    ASSERT_TRUE(DownloadQueueThread::getDestinationName(source("Setup.bin"), ".bin", error, destination,
                                                        false, folder()));
    EXPECT_EQ(destination, folder() + "Setup_1.bin");
    existing("Setup_1.bin");
    ASSERT_TRUE(DownloadQueueThread::getDestinationName(source("Setup.bin"), ".bin", error, destination,
                                                        false, folder()));
    EXPECT_EQ(destination, folder() + "Setup_2.bin");
    EXPECT_EQ(testsupport::ReadFile(fs::path(folder()) / "Setup.bin"), "old");
}

// With an empty extension the number goes at the end of the name, with no dot: Setup_1.
TEST_F(DestinationName, NameWithoutExtensionGetsPlainNumbers) {
    existing("Setup");
    std::string error;
    std::string destination;
    ASSERT_TRUE(
        DownloadQueueThread::getDestinationName(source("Setup"), "", error, destination, false, folder()));
    EXPECT_EQ(destination, folder() + "Setup_1");
}

// Here the destination folder is the source's own folder. The call fails with this exact text and
// leaves the source in place.
TEST_F(DestinationName, SourceAlreadyInPlaceIsAnError) {
    const std::string file = source("Setup.bin");
    std::string error;
    std::string destination;
    EXPECT_FALSE(DownloadQueueThread::getDestinationName(file, ".bin", error, destination, true,
                                                         (dir_.Path() / "src").string() + "/"));
    EXPECT_EQ(error, "Input/Output names are the same");
    EXPECT_TRUE(fs::exists(file));
}

// An empty source is refused with some error text, and a folder that already existed is left
// standing.
TEST_F(DestinationName, SourceWithoutFileNameIsRefusedAndTheFolderKept) {
    fs::create_directories(folder());
    std::string error;
    std::string destination;
    EXPECT_FALSE(DownloadQueueThread::getDestinationName("", "", error, destination, true, folder()));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(folder()));
}

}  // namespace
}  // namespace pollwick
