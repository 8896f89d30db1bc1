// Only one player runs per user and display: a later start hands its command-line arguments to the first
// one through a named shared block and a message to the first instance's hidden window, and then ends
// unseen. The decision is taken first thing in the program, before the toolkit loads; the hidden window
// serves later starts once the event loop exists.
#pragma once

#include <QPointer>
#include <QWidget>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/NamedObjects.h"

namespace platform {
class MessageEndpoint;
class QtMessageEndpoint;
}

namespace player {

inline constexpr const char* kSharedBlockName = "Strevio2012-SHARED";
inline constexpr const char* kSharedSemaphoreName = "Local\\Strevio2012-SEM";
inline constexpr const char* kOneInstanceWindowClass = "Strevio2012-ONEINSTANCE";
inline constexpr int kSharedArgumentSlots = 10;
// Room for the arguments: more than the longest argument the system passes to a program (128 KiB), so a
// file name always arrives whole.
inline constexpr std::size_t kSharedArgumentBytes = 256 * 1024;
// After the arguments: the request's state (32-bit), the sender's process id (32-bit) and the sender's
// start time in clock ticks (64-bit); then the first instance's process id (32-bit, then 32 unused bits)
// and start time (64-bit).
inline constexpr std::size_t kRequestOffset = 8 + kSharedArgumentBytes;
inline constexpr std::size_t kFirstStartOffset = kRequestOffset + 16;
inline constexpr std::size_t kSharedBlockSize = kFirstStartOffset + 16;
inline constexpr unsigned WM_INSTANCE_STARTED = 1324;  // arguments wait in the shared block
// How long a later start waits for a first instance that is stopped, or whose state cannot be seen.
inline constexpr unsigned kHandOverWaitMs = 10000;
// How long it waits for one that runs: a first instance still starting on a loaded machine is slow, not
// gone. Bounded all the same, so that a window that hangs for good is replaced.
inline constexpr unsigned kRunningFirstInstanceWaitMs = 180000;

// A hand-over request's state. Sender and reader each move it with one atomic step from Pending, so a
// request is either taken by the first instance or withdrawn by its sender, never both: a first instance
// that was stopped longer than the sender waits cannot play a file whose start went on without it.
enum class RequestState : uint32_t { None = 0, Pending = 1, Taken = 2, Withdrawn = 3 };

// When a start was made: the kernel's start time of the process, then its process id for starts within
// one clock tick (process ids are handed out in the order the processes were made, and start again from
// the bottom after the system's largest: of two ids more than half that range apart, the larger one was
// handed out first). Orders the starts of two files opened at once, whichever process got further first.
struct StartStamp {
    uint64_t ticks = 0;
    uint32_t pid = 0;
    bool operator==(const StartStamp&) const = default;
    // True when this start was made before `later`, under the system's largest process id.
    bool Before(const StartStamp& later, uint32_t pidMax) const;
    bool operator<(const StartStamp& later) const;
};
// The system's largest process id and one (its process ids run from 1 to it, minus one).
uint32_t ProcessIdLimit();
StartStamp ThisStart();

// What a process, known by its start, is doing now: running (or waiting, as a running program does),
// stopped, or gone (ended, or its process id now another process's). Unknown for an empty stamp.
enum class ProcessState { Running, Stopped, Gone, Unknown };
ProcessState StateOfProcess(const StartStamp& process);

// True when the host part of a display's name means this machine ("", "unix", "localhost", a loopback
// address, the machine's own name).
bool HostIsThisMachine(const std::string& host);
// What names the display in the names of the shared objects: one instance runs per user and display.
// The screen number is left out (":0.1" is the display ":0"), and a display on this machine is ":N"
// however its host is named ("unix:N", "localhost:N"), as all of them reach the same server.
std::string DisplayKey(const std::string& display);
// The object's name in this process's display: the name, '@' and the display's key.
std::string SessionObjectName(const std::string& name);

// The shared block: the first instance's window (32-bit, little-endian) at 0, the number of arguments
// at 4, then the arguments one after the other, each ended by a NUL. An argument is the bytes the
// program was given, file names as the file system holds them, whatever their encoding.
uint32_t ReadFirstWindow(std::span<const std::byte> block);
void WriteFirstWindow(std::span<std::byte> block, uint32_t window);
// Writes the first ten arguments whole; an argument that no longer fits is left out with those after it,
// never cut (a cut name could name another file).
void WriteSharedArguments(std::span<std::byte> block, const std::vector<std::string>& arguments);
// The arguments in the block; a count outside 0..10 is held to it and an argument without its NUL ends
// at the block's end, so a damaged block cannot make the reader run past it.
std::vector<std::string> ReadSharedArguments(std::span<const std::byte> block);
StartStamp ReadSenderStart(std::span<const std::byte> block);
void WriteSenderStart(std::span<std::byte> block, const StartStamp& stamp);
StartStamp ReadFirstStart(std::span<const std::byte> block);
void WriteFirstStart(std::span<std::byte> block, const StartStamp& stamp);
// The argument as the first instance must read it: a relative file name is made absolute against this
// process's working folder, which the first instance does not share. Options (a leading '-') stay as
// they are unless they name a file here.
std::string ArgumentForHandOver(const std::string& argument);

class MyOneInstance {
public:
    // Settles whether this process is the first instance; a later instance hands `arguments` over here.
    // mainWindow is the window that a hand-over restores and raises (may be null). Without an application
    // object yet, the first instance serves later starts from Serve() on.
    explicit MyOneInstance(std::vector<std::string> arguments, QWidget* mainWindow = nullptr);
    ~MyOneInstance();
    MyOneInstance(const MyOneInstance&) = delete;
    MyOneInstance& operator=(const MyOneInstance&) = delete;

    // Serves later starts on the GUI thread from now on, raising mainWindow for each (may be null).
    void Serve(QWidget* mainWindow);

    // True when this process owns the hidden window that later starts talk to.
    bool IsFirstInstance() const { return handle_ != 0; }
    // True when this was a later start that handed its arguments over (or tried to): the program must
    // end without showing its window.
    bool TerminateRequested() const { return terminateRequested_; }

    // Called on the GUI thread with the arguments of a later start. A start made before the start whose
    // file this instance took last (its own included) arrives without its arguments: the file opened
    // last wins, whichever process got to be the first instance.
    std::function<void(const std::vector<std::string>&)> OnInstanceStarted;

private:
    void Init();
    void BecomeFirstInstance();
    void SendToFirstInstance();
    bool HandOver();
    bool AcquireSemaphore();
    void ReleaseSemaphoreSlot();
    void CloseSemaphore();
    void MessageWindowProc(unsigned message);
    void NotifyInstanceStarted(const std::vector<std::string>& list);
    // Once per process, on stderr: why every start opens its own window.
    void SayNoSingleInstance(const std::string& why);

    std::vector<std::string> arguments;
    QPointer<QWidget> mainWindow_;
    std::optional<platform::NamedFileMapping> mapping;
    std::unique_ptr<platform::MessageEndpoint> endpoint_;  // until the event loop serves it
    std::unique_ptr<platform::QtMessageEndpoint> message_window;
    uint32_t handle_ = 0;  // the hidden window's handle, 0 in a later instance
    std::optional<platform::NamedSemaphore> semaphore;
    bool semaphoreSlotHeld_ = false;  // this later start holds the block's lock
    bool terminateRequested_ = false;
    const StartStamp start_ = ThisStart();  // this process's start, read once
    std::optional<StartStamp> newest_;       // the start whose file was taken last
};

}  // namespace player
