#include "player/Myoneinstance.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/MessageEndpoint.h"
#include "platform/qt/QtMessageEndpoint.h"
#include "player/DialogRaiser.h"
#include "player/IgnoredFailure.h"
#include "winutils/Winutils_debug.h"

namespace player {

namespace {

using winutils::DebugLog;
using winutils::kDebugGeneral;

constexpr std::size_t kCountOffset = 4;
constexpr std::size_t kArgumentsOffset = 8;

uint32_t ReadLittleEndian32(std::span<const std::byte> block, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(block[offset + i]) << (8 * i);
    }
    return value;
}

void WriteLittleEndian32(std::span<std::byte> block, std::size_t offset, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        block[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

uint32_t ReadFirstWindow(std::span<const std::byte> block) {
    return ReadLittleEndian32(block, 0);
}

void WriteFirstWindow(std::span<std::byte> block, uint32_t window) {
    WriteLittleEndian32(block, 0, window);
}

void WriteSharedArguments(std::span<std::byte> block, const std::vector<std::string>& arguments) {
    const std::span<std::byte> area = block.subspan(kArgumentsOffset);
    std::size_t used = 0;
    uint32_t count = 0;
    for (const std::string& argument : arguments) {
        if (count == static_cast<uint32_t>(kSharedArgumentSlots) || argument.size() + 1 > area.size() - used) {
            break;
        }
        std::memcpy(area.data() + used, argument.data(), argument.size());
        area[used + argument.size()] = std::byte{0};
        used += argument.size() + 1;
        ++count;
    }
    WriteLittleEndian32(block, kCountOffset, count);
}

std::vector<std::string> ReadSharedArguments(std::span<const std::byte> block) {
    const auto stored = static_cast<int32_t>(ReadLittleEndian32(block, kCountOffset));
    const int count = std::clamp(stored, 0, kSharedArgumentSlots);
    const auto* area = reinterpret_cast<const char*>(block.data() + kArgumentsOffset);
    const std::size_t areaSize = block.size() - kArgumentsOffset;
    std::vector<std::string> list;
    std::size_t at = 0;
    for (int i = 0; i < count && at < areaSize; ++i) {
        const std::size_t length = ::strnlen(area + at, areaSize - at);
        list.emplace_back(area + at, length);
        at += length + 1;
    }
    return list;
}

std::string ArgumentForHandOver(const std::string& argument) {
    if (argument.empty() || argument.front() == '/') {
        return argument;
    }
    if (argument.front() == '-' && ::access(argument.c_str(), F_OK) != 0) {
        return argument;
    }
    std::error_code error;
    const std::string folder = std::filesystem::current_path(error).string();
    if (error || folder.empty()) {
        return argument;
    }
    return folder.back() == '/' ? folder + argument : folder + "/" + argument;
}

MyOneInstance::MyOneInstance(std::vector<std::string> args, QWidget* mainWindow)
    : arguments(std::move(args)), mainWindow_(mainWindow) {
    Init();
}

MyOneInstance::~MyOneInstance() = default;

void MyOneInstance::Init() {
    std::error_code error;
    // The lock exists before the block, locked until the first instance has written its window: a start
    // that finds the block made a moment ago by a first instance still setting up then waits for it,
    // instead of finding no lock and setting up as a second first instance.
    semaphore = platform::NamedSemaphore::Create(kSharedSemaphoreName, 0, 1, error);
    mapping = platform::NamedFileMapping::Create(kSharedBlockName, kSharedBlockSize, error);
    if (!mapping) {
        DebugLog(kDebugGeneral, "MyOneInstance::Init: cannot create the shared block: %s",
                 error.message().c_str());
        return;
    }
    if (mapping->AlreadyExisted()) {
        SendToFirstInstance();
    } else {
        BecomeFirstInstance();
    }
}

void MyOneInstance::BecomeFirstInstance() {
    std::error_code error;
    message_window = platform::QtMessageEndpoint::Create(kOneInstanceWindowClass, error);
    if (!message_window) {
        DebugLog(kDebugGeneral, "MyOneInstance::BecomeFirstInstance: no message window: %s",
                 error.message().c_str());
        return;
    }
    QObject::connect(message_window.get(), &platform::QtMessageEndpoint::messageReceived,
                     message_window.get(),
                     [this](quint32 message, quint64, qint64) { MessageWindowProc(message); });
    if (semaphore && semaphoreSlotHeld_) {
        ReleaseSemaphoreSlot();
        CloseSemaphore();
    }
    if (!semaphore) {
        semaphore = platform::NamedSemaphore::Create(kSharedSemaphoreName, 0, 1, error);
    }
    WriteFirstWindow(mapping->Bytes(), message_window->Handle());
    if (semaphore) {
        semaphore->Release(1);
    } else {
        DebugLog(kDebugGeneral, "MyOneInstance::BecomeFirstInstance: no semaphore: %s",
                 error.message().c_str());
    }
}

void MyOneInstance::SendToFirstInstance() {
    if (!AcquireSemaphore()) {
        BecomeFirstInstance();
        return;
    }
    try {
        std::vector<std::string> handed;
        for (const std::string& argument : arguments) {
            handed.push_back(ArgumentForHandOver(argument));
        }
        WriteSharedArguments(mapping->Bytes(), handed);
        // A window that is gone cannot answer: waiting for it would only delay taking its place.
        if (!platform::PostMessageTo(ReadFirstWindow(mapping->Bytes()), WM_INSTANCE_STARTED, 0, 0)) {
            DebugLog(kDebugGeneral, "MyOneInstance::SendToFirstInstance: the first instance is gone");
            BecomeFirstInstance();
            return;
        }
        if (!AcquireSemaphore()) {
            BecomeFirstInstance();
            return;
        }
        ReleaseSemaphoreSlot();
        CloseSemaphore();
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "MyOneInstance::SendToFirstInstance: EXCEPTION %s", e.what());
    }
    terminateRequested_ = true;
}

bool MyOneInstance::AcquireSemaphore() {
    if (!semaphore) {
        std::error_code error;
        semaphore = platform::NamedSemaphore::Open(kSharedSemaphoreName, error);
        if (!semaphore) {
            return false;
        }
    }
    semaphoreSlotHeld_ = semaphore->WaitFor(kHandOverWaitMs);
    return semaphoreSlotHeld_;
}

void MyOneInstance::ReleaseSemaphoreSlot() {
    if (semaphore) {
        semaphore->Release(1);
    }
    semaphoreSlotHeld_ = false;
}

void MyOneInstance::CloseSemaphore() {
    semaphore.reset();
}

void MyOneInstance::MessageWindowProc(unsigned message) {
    if (message != WM_INSTANCE_STARTED || !mapping) {
        return;
    }
    try {
        NotifyInstanceStarted(ReadSharedArguments(mapping->Bytes()));
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "MyOneInstance::MessageWindowProc: EXCEPTION %s", e.what());
    }
    // Released also after a failed handler, so the later start does not wait out its bound.
    ReleaseSemaphoreSlot();
}

void MyOneInstance::NotifyInstanceStarted(const std::vector<std::string>& list) {
    RunIgnoringFailure("MyOneInstance::NotifyInstanceStarted", [&] {
        if (mainWindow_) {
            BringToFrontUnderModalDialog(mainWindow_);
        }
    });
    if (OnInstanceStarted) {
        OnInstanceStarted(list);
    }
}

}  // namespace player
