// Only one player runs per user: a later start hands its command-line arguments to the first one through
// a named shared block and a message to the first instance's hidden window, and then ends unseen.
#pragma once

#include <QPointer>
#include <QWidget>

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
inline constexpr std::size_t kSharedBlockSize = 8 + kSharedArgumentBytes;
inline constexpr unsigned WM_INSTANCE_STARTED = 1324;  // arguments wait in the shared block
inline constexpr unsigned kHandOverWaitMs = 10000;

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
// The argument as the first instance must read it: a relative file name is made absolute against this
// process's working folder, which the first instance does not share. Options (a leading '-') stay as
// they are unless they name a file here.
std::string ArgumentForHandOver(const std::string& argument);

class MyOneInstance {
public:
    // Settles whether this process is the first instance; a later instance hands `arguments` over here.
    // mainWindow is the window that a hand-over restores and raises (may be null).
    explicit MyOneInstance(std::vector<std::string> arguments, QWidget* mainWindow = nullptr);
    ~MyOneInstance();
    MyOneInstance(const MyOneInstance&) = delete;
    MyOneInstance& operator=(const MyOneInstance&) = delete;

    // True when this process owns the hidden window that later starts talk to.
    bool IsFirstInstance() const { return message_window != nullptr; }
    // True when this was a later start that handed its arguments over (or tried to): the program must
    // end without showing its window.
    bool TerminateRequested() const { return terminateRequested_; }

    // Called on the GUI thread with the arguments of a later start.
    std::function<void(const std::vector<std::string>&)> OnInstanceStarted;

private:
    void Init();
    void BecomeFirstInstance();
    void SendToFirstInstance();
    bool AcquireSemaphore();
    void ReleaseSemaphoreSlot();
    void CloseSemaphore();
    void MessageWindowProc(unsigned message);
    void NotifyInstanceStarted(const std::vector<std::string>& list);

    std::vector<std::string> arguments;
    QPointer<QWidget> mainWindow_;
    std::optional<platform::NamedFileMapping> mapping;
    std::unique_ptr<platform::QtMessageEndpoint> message_window;
    std::optional<platform::NamedSemaphore> semaphore;
    bool semaphoreSlotHeld_ = false;  // this later start holds the block's lock
    bool terminateRequested_ = false;
};

}  // namespace player
