/*
 * Tests NamedFileMapping, NamedSemaphore and NamedMutex, objects that processes reach by name
 * under a per-user runtime folder. The parameterised suite applies the lifetime rules to all three
 * through Kind, which wraps each Create in one signature returning a type-erased shared_ptr and
 * reporting AlreadyExisted: a second Create opens the live object, the object vanishes with its
 * last holder, a holder killed with SIGKILL leaves nothing behind, and creators racing on one name
 * agree on a single maker. The remaining tests check what each type does on its own: zeroed and
 * shared mapping bytes, semaphore count limits, how names are kept inside the runtime folder, and
 * which runtime folders are refused. ForkedChild and pipes supply real separate processes for the
 * cross-process cases.
 */
#include "platform/NamedObjects.h"

#include "tests/platform/ForkedChild.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::NamedFileMapping;
using platform::NamedMutex;
using platform::NamedSemaphore;
using testsupport::ChildChannel;
using testsupport::ForkedChild;

// One kind of named object, made through a common signature so that lifetime rules are checked for all.
struct Kind {
    // Names the parameterised tests and their printed form.
    const char* label;
    // Creates or opens the object; the holder keeps it alive. Sets existed.
    std::function<std::shared_ptr<void>(const std::string& name, bool& existed)> create;
};

// Lets gtest name a failing kind by its label instead of dumping the struct's bytes.
void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.label;
}

// Returns null when creation failed, leaving existed untouched; otherwise it records
// AlreadyExisted and moves the object into a shared_ptr<void> whose control block still destroys
// it as T, so resetting the holder releases the object exactly as destroying it would.
template <typename T>
std::shared_ptr<void> Keep(std::optional<T> object, bool& existed) {
    if (!object) {
        return nullptr;
    }
    existed = object->AlreadyExisted();
    return std::make_shared<T>(std::move(*object));
}

// Each kind gets arguments valid for it: a 3008-byte mapping, a semaphore starting at 0 with
// maximum 1, and a mutex. The error code is thrown away, so a failure shows only as a null holder.
const Kind kKinds[] = {
    {"mapping",
     [](const std::string& name, bool& existed) {
         std::error_code error;
         return Keep(NamedFileMapping::Create(name, 3008, error), existed);
     }},
    {"semaphore",
     [](const std::string& name, bool& existed) {
         std::error_code error;
         return Keep(NamedSemaphore::Create(name, 0, 1, error), existed);
     }},
    {"mutex",
     [](const std::string& name, bool& existed) {
         std::error_code error;
         return Keep(NamedMutex::Create(name, error), existed);
     }},
};

class NamedObjectKinds : public testing::TestWithParam<Kind> {
protected:
    testsupport::IsolatedHome home_;
};

INSTANTIATE_TEST_SUITE_P(All, NamedObjectKinds, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_P(NamedObjectKinds, ASecondCreateOpensTheLiveObject) {
    // Starts true so that the first check depends on Keep actually writing false.
    bool existed = true;
    auto first = GetParam().create("Strevio2012-SHARED", existed);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    auto second = GetParam().create("Strevio2012-SHARED", existed);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
}

TEST_P(NamedObjectKinds, TheObjectVanishesWithItsLastHolder) {
    bool existed = false;
    auto first = GetParam().create("Name", existed);
    auto second = GetParam().create("Name", existed);
    // Dropping one of two holders leaves the object alive, so the third Create still finds it.
    first.reset();
    auto third = GetParam().create("Name", existed);
    EXPECT_TRUE(existed) << "one holder is still there";
    second.reset();
    third.reset();
    // With all three holders gone, the same name makes a new object.
    auto fresh = GetParam().create("Name", existed);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(existed);
}

TEST_P(NamedObjectKinds, AHolderKilledWithSigkillLeavesNothingBehind) {
    const Kind kind = GetParam();
    // The child reports 1 only if it made the object fresh, then holds it, blocked in Receive,
    // until it is killed.
    ForkedChild victim([kind](const ChildChannel& channel) {
        bool existed = true;
        auto object = kind.create("Crashed", existed);
        channel.Send(object && !existed ? 1 : 0);
        channel.Receive(60000);  // held until killed
        return 0;
    });
    ASSERT_EQ(victim.Channel().Receive(), 1u);
    bool existed = false;
    auto whileHeld = GetParam().create("Crashed", existed);
    EXPECT_TRUE(existed);
    // The parent drops its own holder before the kill, so the killed child is the last one that
    // held the object.
    whileHeld.reset();

    victim.Kill();
    // No destructor ran in the killed child, yet a new Create must make a fresh object instead of
    // finding the dead one.
    auto next = GetParam().create("Crashed", existed);
    ASSERT_TRUE(next);
    EXPECT_FALSE(existed);
}

TEST_P(NamedObjectKinds, ProcessesCreatingOneNameAtOnceAgreeOnWhoMadeIt) {
    constexpr int kChildren = 8;
    constexpr int kRounds = 10;
    const Kind kind = GetParam();
    for (int round = 0; round < kRounds; ++round) {
        // A new name each round, so nothing from an earlier round makes a child report existed.
        const std::string name = "Race" + std::to_string(round);
        // Every child blocks reading this pipe; once every copy of the write end is closed, all
        // reads return end of file together and the creators start at the same moment.
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<std::unique_ptr<ForkedChild>> children;
        for (int i = 0; i < kChildren; ++i) {
            children.push_back(std::make_unique<ForkedChild>([&, kind](const ChildChannel& channel) {
                // The child closes its copy of the write end, or its own read would never see end
                // of file.
                close(start[1]);
                char go = 0;
                [[maybe_unused]] ssize_t got = read(start[0], &go, 1);  // end of file: everybody starts
                bool existed = true;
                auto object = kind.create(name, existed);
                // Answers 0 for made, 1 for opened and 2 for failed.
                channel.Send(!object ? 2 : existed ? 1 : 0);
                // Holding the object until the parent has counted keeps an early child from ending
                // and letting a later one make a second object.
                channel.Receive();  // hold until the parent has counted
                return 0;
            }));
        }
        // The parent closes its ends last; the children's reads return only after this and after
        // every child has closed its own copy.
        close(start[0]);
        close(start[1]);
        int made = 0;
        for (auto& child : children) {
            auto answer = child->Channel().Receive();
            ASSERT_TRUE(answer.has_value());
            ASSERT_NE(*answer, 2u) << "a creator failed";
            made += *answer == 0 ? 1 : 0;
        }
        // Exactly one of the eight children must have made the object.
        EXPECT_EQ(made, 1) << "round " << round;
        // Each Send ends that child's hold, and the child must then exit with 0.
        for (auto& child : children) {
            child->Channel().Send(0);
            EXPECT_EQ(child->Wait(), 0);
        }
    }
}

class NamedObjects : public testing::Test {
protected:
    testsupport::IsolatedHome home_;
};

TEST_F(NamedObjects, ANewMappingIsZeroedAndEveryHolderSeesTheSameBytes) {
    std::error_code error;
    auto first = NamedFileMapping::Create("Strevio2012-SHARED", 3008, error);
    ASSERT_TRUE(first) << error.message();
    ASSERT_EQ(first->Bytes().size(), 3008u);
    // A newly made mapping has every byte zero.
    EXPECT_TRUE(std::all_of(first->Bytes().begin(), first->Bytes().end(),
                            [](std::byte b) { return b == std::byte{0}; }));
    // Ten bytes: nine characters and the closing zero, so EXPECT_STREQ on the second view stops
    // there.
    std::memcpy(first->Bytes().data() + 8, "movie.mkv", 10);

    auto second = NamedFileMapping::Create("Strevio2012-SHARED", 3008, error);
    ASSERT_TRUE(second) << error.message();
    EXPECT_STREQ(reinterpret_cast<const char*>(second->Bytes().data() + 8), "movie.mkv");
    second->Bytes()[0] = std::byte{42};
    // A write through either view shows in the other, so both map the same bytes.
    EXPECT_EQ(first->Bytes()[0], std::byte{42});
}

TEST_F(NamedObjects, AMappingAndASemaphoreAreSharedByTwoLiveProcesses) {
    std::error_code error;
    auto block = NamedFileMapping::Create("Strevio2012-SHARED", 3008, error);
    ASSERT_TRUE(block) << error.message();
    // Count 0 and maximum 1, so the parent's WaitFor below blocks until the child releases.
    auto lock = NamedSemaphore::Create("Local\\Strevio2012-SEM", 0, 1, error);
    ASSERT_TRUE(lock) << error.message();

    ForkedChild child([](const ChildChannel& channel) {
        std::error_code e;
        auto mapping = NamedFileMapping::Create("Strevio2012-SHARED", 3008, e);
        // Open succeeds only for an existing semaphore, and the mapping must already exist, so the
        // child is using the parent's objects and not new ones.
        auto semaphore = NamedSemaphore::Open("Local\\Strevio2012-SEM", e);
        if (!mapping || !mapping->AlreadyExisted() || !semaphore) {
            return 1;
        }
        // Fifteen bytes: fourteen characters and the closing zero.
        std::memcpy(mapping->Bytes().data() + 8, "from the child", 15);
        // The release comes after the write, so once the parent's wait succeeds the text is in
        // place.
        semaphore->Release();
        // The parent takes the count, answers in the block and hands the count back.
        if (!channel.Receive()) {
            return 2;
        }
        // The parent handed the count back before sending, so this zero-time wait must succeed;
        // together with byte 0 being 7 it proves that the parent's answer arrived.
        bool handedBack = semaphore->WaitFor(0);
        return handedBack && mapping->Bytes()[0] == std::byte{7} ? 0 : 3;
    });

    ASSERT_TRUE(lock->WaitFor(20000));
    EXPECT_STREQ(reinterpret_cast<const char*>(block->Bytes().data() + 8), "from the child");
    block->Bytes()[0] = std::byte{7};
    // The count goes back before the channel message, so the child's WaitFor(0) finds it.
    ASSERT_TRUE(lock->Release());
    child.Channel().Send(1);
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(NamedObjects, AMappingMadeAgainAfterAKillIsZeroedAndASemaphoreHasItsInitialCount) {
    // The child takes the semaphore's only count and fills the mapping with 0xAB, then stays alive
    // until it is killed, so both objects die with changed state.
    ForkedChild victim([](const ChildChannel& channel) {
        std::error_code e;
        auto mapping = NamedFileMapping::Create("Shared", 64, e);
        auto semaphore = NamedSemaphore::Create("Sem", 1, 1, e);
        if (!mapping || !semaphore || !semaphore->WaitFor(0)) {
            channel.Send(0);
            return 1;
        }
        std::memset(mapping->Bytes().data(), 0xAB, 64);
        channel.Send(1);
        channel.Receive(60000);
        return 0;
    });
    ASSERT_EQ(victim.Channel().Receive(), 1u);
    victim.Kill();

    std::error_code error;
    auto mapping = NamedFileMapping::Create("Shared", 64, error);
    ASSERT_TRUE(mapping) << error.message();
    // After the kill, Create makes a new mapping instead of reopening the dead one's.
    EXPECT_FALSE(mapping->AlreadyExisted());
    EXPECT_TRUE(std::all_of(mapping->Bytes().begin(), mapping->Bytes().end(),
                            [](std::byte b) { return b == std::byte{0}; }));
    auto semaphore = NamedSemaphore::Create("Sem", 1, 1, error);
    ASSERT_TRUE(semaphore) << error.message();
    EXPECT_FALSE(semaphore->AlreadyExisted());
    // The count is back at its initial 1, not the 0 the killed child left.
    EXPECT_EQ(semaphore->Count(), 1) << "the dead holder's taken count must not carry over";
}

TEST_F(NamedObjects, ASemaphoreCountsBetweenZeroAndItsMaximum) {
    std::error_code error;
    auto semaphore = NamedSemaphore::Create("Counter", 0, 2, error);
    ASSERT_TRUE(semaphore) << error.message();
    EXPECT_FALSE(semaphore->WaitFor(0));
    EXPECT_FALSE(semaphore->WaitFor(30)) << "nothing to take: the wait times out";
    // Release(2) fills the count to its maximum in one call, so any further release fails.
    EXPECT_TRUE(semaphore->Release(2));
    EXPECT_FALSE(semaphore->Release()) << "past the maximum";
    EXPECT_EQ(semaphore->Count(), 2);
    EXPECT_TRUE(semaphore->WaitFor(0));
    // Each wait takes one: two succeed, then a third finds nothing.
    EXPECT_TRUE(semaphore->WaitFor(1000));
    EXPECT_FALSE(semaphore->WaitFor(0));
    // With the count at 0, Release(0) is refused and so is Release(3), which would pass the
    // maximum of 2; the count stays 0.
    EXPECT_FALSE(semaphore->Release(0));
    EXPECT_FALSE(semaphore->Release(3));
    EXPECT_EQ(semaphore->Count(), 0);
}

TEST_F(NamedObjects, ReleasesOfManyProcessesAtOnceNeverPassTheMaximum) {
    constexpr int kChildren = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "Lock" + std::to_string(round);
        std::error_code error;
        // Count 0 and maximum 1, so at most one of the eight concurrent releases can succeed.
        auto semaphore = NamedSemaphore::Create(name, 0, 1, error);
        ASSERT_TRUE(semaphore) << error.message();
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<std::unique_ptr<ForkedChild>> children;
        for (int i = 0; i < kChildren; ++i) {
            children.push_back(std::make_unique<ForkedChild>([&](const ChildChannel&) {
                close(start[1]);
                std::error_code e;
                // Each child opens before waiting at the pipe, so only the releases themselves
                // race.
                auto mine = NamedSemaphore::Open(name, e);
                char go = 0;
                [[maybe_unused]] ssize_t got = read(start[0], &go, 1);
                // Exit 0 means the release succeeded, 1 that it was refused, 2 that Open failed;
                // the parent accepts only 0 or 1.
                return !mine ? 2 : mine->Release() ? 0 : 1;
            }));
        }
        close(start[0]);
        close(start[1]);
        int released = 0;
        for (auto& child : children) {
            int code = child->Wait();
            ASSERT_TRUE(code == 0 || code == 1) << code;
            released += code == 0 ? 1 : 0;
        }
        EXPECT_EQ(released, 1) << "round " << round;
        // Exactly one release succeeded and the count sits at its maximum of 1.
        EXPECT_EQ(semaphore->Count(), 1) << "round " << round;
    }
}

TEST_F(NamedObjects, AnExistingSemaphoreKeepsItsCountsWhenCreatedAgain) {
    std::error_code error;
    auto first = NamedSemaphore::Create("Counter", 1, 1, error);
    ASSERT_TRUE(first);
    // The second Create's initial count and maximum are ignored for an existing semaphore: the
    // count stays 1 and a release fails because the maximum is still 1.
    auto second = NamedSemaphore::Create("Counter", 0, 5, error);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->AlreadyExisted());
    EXPECT_EQ(second->Count(), 1);
    EXPECT_FALSE(second->Release()) << "the maximum stays the creator's";
}

TEST_F(NamedObjects, SemaphoreCountsOutOfRangeAreRefused) {
    struct Case {
        int initial;
        int maximum;
    };
    // The rows are a zero maximum, a negative initial count, an initial count above the maximum
    // and a negative maximum; each is refused with invalid_argument.
    for (Case c : {Case{0, 0}, Case{-1, 1}, Case{2, 1}, Case{0, -3}}) {
        std::error_code error;
        EXPECT_FALSE(NamedSemaphore::Create("Bad", c.initial, c.maximum, error))
            << c.initial << "/" << c.maximum;
        EXPECT_EQ(error, std::errc::invalid_argument);
    }
}

TEST_F(NamedObjects, OpeningASemaphoreThatNobodyHoldsFails) {
    std::error_code error;
    // Open on a name that nobody holds fails with no_such_file_or_directory and makes nothing.
    EXPECT_FALSE(NamedSemaphore::Open("Local\\Strevio2012-SEM", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);

    ForkedChild victim([](const ChildChannel& channel) {
        std::error_code e;
        auto semaphore = NamedSemaphore::Create("Local\\Strevio2012-SEM", 1, 1, e);
        channel.Send(semaphore ? 1 : 0);
        channel.Receive(60000);
        return 0;
    });
    ASSERT_EQ(victim.Channel().Receive(), 1u);
    // While the child holds it, Open succeeds and sees the child's count of 1.
    auto whileHeld = NamedSemaphore::Open("Local\\Strevio2012-SEM", error);
    ASSERT_TRUE(whileHeld) << error.message();
    EXPECT_EQ(whileHeld->Count(), 1);
    whileHeld.reset();

    victim.Kill();
    // Once the only holder is killed, nothing it left behind lets Open succeed.
    EXPECT_FALSE(NamedSemaphore::Open("Local\\Strevio2012-SEM", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST_F(NamedObjects, AnExistingMappingSmallerThanAskedIsRefusedALargerOneIsMappedWhole) {
    std::error_code error;
    auto small = NamedFileMapping::Create("Sized", 100, error);
    ASSERT_TRUE(small);
    // An existing 100-byte mapping cannot serve a request for 3008 bytes, but a request for 10
    // bytes gets all 100; a size of 0 is refused.
    EXPECT_FALSE(NamedFileMapping::Create("Sized", 3008, error));
    auto smaller = NamedFileMapping::Create("Sized", 10, error);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->Bytes().size(), 100u);
    EXPECT_FALSE(NamedFileMapping::Create("Empty", 0, error));
}

TEST_F(NamedObjects, LocalPrefixNamesTheSameObject) {
    std::error_code error;
    auto plain = NamedMutex::Create("PollwickMutex", error);
    auto local = NamedMutex::Create("Local\\PollwickMutex", error);
    ASSERT_TRUE(plain && local);
    // The second Create reports AlreadyExisted, so the name with the "Local\\" prefix and the name
    // without it reach one object.
    EXPECT_TRUE(local->AlreadyExisted());
}

TEST_F(NamedObjects, NoNameLeavesTheRuntimeFolder) {
    // Names with separators, dot parts, an absolute path, backslashes, a space, non-ASCII text,
    // control characters, percent escapes, a "Global\\" prefix and a run of slashes.
    const std::vector<std::string> names = {
        "../escape",  "..",          ".",
        "a/b/c",      "/etc/passwd", "back\\slash\\..\\..",
        "with space", "ümlaut-名前", std::string("ctl\x01\n\x7f", 6),
        "%2e%2e",     "Global\\x",   std::string(60, '/'),
    };
    // Every mutex is kept alive, so two names that mapped to one file would show up as
    // AlreadyExisted.
    std::vector<NamedMutex> held;
    for (const auto& name : names) {
        std::error_code error;
        auto mutex = NamedMutex::Create(name, error);
        ASSERT_TRUE(mutex) << name << ": " << error.message();
        EXPECT_FALSE(mutex->AlreadyExisted()) << name << " met another name's object";
        held.push_back(std::move(*mutex));
    }
    const fs::path folder = home_.RuntimeDir() / "strevio";
    // Walks the whole isolated home: every file must lie directly in the strevio runtime folder,
    // so no name made a subfolder or escaped it.
    for (const auto& entry : fs::recursive_directory_iterator(home_.Root())) {
        if (entry.is_directory()) {
            continue;
        }
        EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
    }
}

TEST_F(NamedObjects, EmptyAndOverlongNamesAreRefused) {
    std::error_code error;
    // An empty name gives invalid_argument; a bare "Local\\" prefix is refused as well, and 300
    // characters give filename_too_long.
    EXPECT_FALSE(NamedMutex::Create("", error));
    EXPECT_EQ(error, std::errc::invalid_argument);
    EXPECT_FALSE(NamedMutex::Create("Local\\", error));
    EXPECT_FALSE(NamedMutex::Create(std::string(300, 'x'), error));
    EXPECT_EQ(error, std::errc::filename_too_long);
}

TEST_F(NamedObjects, WithoutARuntimeDirAPrivateFolderUnderTheTemporaryFolderIsUsed) {
    // Removes XDG_RUNTIME_DIR for the length of this test.
    testsupport::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    std::error_code error;
    auto mutex = NamedMutex::Create("Fallback", error);
    ASSERT_TRUE(mutex) << error.message();
    auto folder = platform::RuntimeFolder(error);
    ASSERT_TRUE(folder);
    // The fallback folder lies directly under the isolated temporary folder and has mode 0700,
    // with access for its owner only.
    EXPECT_EQ(folder->parent_path(), home_.TmpDir());
    struct stat info {};
    ASSERT_EQ(stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(NamedObjects, ARuntimeFolderOpenToOthersIsRefused) {
    fs::create_directories(home_.RuntimeDir() / "strevio");
    // Sets every permission bit on the folder, write access for others included, before any object
    // uses it.
    fs::permissions(home_.RuntimeDir() / "strevio", fs::perms::all, fs::perm_options::replace);
    std::error_code error;
    EXPECT_FALSE(NamedMutex::Create("Open", error));
    // Create fails with permission_denied and leaves no "mutex.Open" file in the folder.
    EXPECT_EQ(error, std::errc::permission_denied);
    EXPECT_FALSE(fs::exists(home_.RuntimeDir() / "strevio" / "mutex.Open"));
}

TEST_F(NamedObjects, ARuntimeFolderThatIsASymbolicLinkIsRefused) {
    fs::create_directories(home_.Root() / "elsewhere");
    fs::permissions(home_.Root() / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
    // The runtime folder's strevio entry is a symbolic link to a private folder; Create must
    // refuse it and put nothing in the target.
    fs::create_directory_symlink(home_.Root() / "elsewhere", home_.RuntimeDir() / "strevio");
    std::error_code error;
    EXPECT_FALSE(NamedMutex::Create("Linked", error));
    EXPECT_TRUE(fs::is_empty(home_.Root() / "elsewhere"));
}

}  // namespace
