// A full disk for one test, without root: the test runs again in a child process that has its own user
// and mount namespaces, where a small tmpfs is mounted on a folder. Writes there fail with ENOSPC as on a
// real full disk, and nothing outside the child sees the mount.
//
//     TEST_F(Suite, Name) {
//         testsupport::SmallDisk disk(2 << 20);
//         if (!disk.Inside()) {
//             disk.RunThisTestInside();  // asserts the child's test passed, or skips with the reason
//             return;
//         }
//         ... the test itself, writing below disk.Folder() ...
//     }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/TestEnv.h"

namespace testsupport {

class SmallDisk {
public:
    explicit SmallDisk(int64_t sizeBytes);

    // True in the child that sees the small disk.
    bool Inside() const { return inside_.has_value(); }
    // The folder the small disk is mounted on (in the child).
    std::filesystem::path Folder() const { return inside_ ? *inside_ : std::filesystem::path(); }
    // Runs the current test in a child that sees the small disk, and fails the test when the child's run
    // failed. Skips the test, saying why, when this system gives no user namespaces.
    void RunThisTestInside();

private:
    int64_t sizeBytes_;
    std::optional<std::filesystem::path> inside_;
    std::optional<TempDir> mountPoint_;
};

}  // namespace testsupport
