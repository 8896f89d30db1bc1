#include "player/Myoneinstance.h"

#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
constexpr std::size_t kSenderPidOffset = kRequestOffset + 4;
constexpr std::size_t kSenderTicksOffset = kRequestOffset + 8;
constexpr std::size_t kFirstPidOffset = kFirstStartOffset;
constexpr std::size_t kFirstTicksOffset = kFirstStartOffset + 8;
// A wait for the block's lock is taken in slices, between which the first instance's state is read.
constexpr unsigned kWaitSliceMs = 500;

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

// The arguments' part of the block: the request's fields after it are never written over.
std::span<std::byte> ArgumentArea(std::span<std::byte> block) {
    return block.subspan(kArgumentsOffset, std::min(block.size() - kArgumentsOffset, kSharedArgumentBytes));
}

// The request's state word, shared with the other processes that map the block.
std::atomic_ref<uint32_t> RequestWord(std::span<std::byte> block) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block.data() + kRequestOffset));
}

// Moves the request from Pending to `to`; false when it was no longer pending.
bool MoveFromPending(std::span<std::byte> block, RequestState to) {
    auto expected = static_cast<uint32_t>(RequestState::Pending);
    return RequestWord(block).compare_exchange_strong(expected, static_cast<uint32_t>(to));
}

void SetRequest(std::span<std::byte> block, RequestState state) {
    RequestWord(block).store(static_cast<uint32_t>(state));
}

}  // namespace

namespace {

// A process's state letter (the 3rd field of its stat) and start time (the 22nd), counted after the
// program's name, which may hold blanks and parentheses. Nothing when the process is not there.
struct ProcessStat {
    char state = '?';
    uint64_t ticks = 0;
};

std::optional<ProcessStat> ReadProcessStat(const std::string& path) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    ProcessStat stat;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3) {
            stat.state = field.empty() ? '?' : field[0];
        } else if (i == 22) {
            stat.ticks = std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return stat;
}

}  // namespace

bool StartStamp::Before(const StartStamp& later, uint32_t pidMax) const {
    if (ticks != later.ticks) {
        return ticks < later.ticks;
    }
    if (pid == later.pid || pidMax == 0) {
        return pid < later.pid;
    }
    // The distance forward from this id to the later one, counted around the range of ids.
    const uint32_t forward = later.pid > pid ? later.pid - pid : pidMax - (pid - later.pid);
    return forward < pidMax / 2;
}

bool StartStamp::operator<(const StartStamp& later) const {
    return Before(later, ProcessIdLimit());
}

uint32_t ProcessIdLimit() {
    static const uint32_t kLimit = [] {
        std::ifstream in("/proc/sys/kernel/pid_max");
        uint64_t limit = 0;
        // The kernel's default when the limit cannot be read.
        return in >> limit && limit > 1 && limit <= UINT32_MAX ? static_cast<uint32_t>(limit) : 4194304u;
    }();
    return kLimit;
}

bool HostIsThisMachine(const std::string& host) {
    if (host.empty() || host == "unix" || host == "localhost" || host.starts_with("localhost.") ||
        host.starts_with("127.") || host == "::1" || host == "[::1]") {
        return true;
    }
    // The machine's own name, whole or without its domain: no name service is asked, which could hang.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return false;
    }
    const std::string self = name;
    return host == self || host == self.substr(0, self.find('.'));
}

StartStamp ThisStart() {
    StartStamp stamp;
    stamp.pid = static_cast<uint32_t>(::getpid());
    if (const std::optional<ProcessStat> stat = ReadProcessStat("/proc/self/stat")) {
        stamp.ticks = stat->ticks;
    }
    return stamp;
}

ProcessState StateOfProcess(const StartStamp& process) {
    if (process.pid == 0) {
        return ProcessState::Unknown;
    }
    const std::optional<ProcessStat> stat = ReadProcessStat("/proc/" + std::to_string(process.pid) + "/stat");
    if (!stat || stat->ticks != process.ticks) {
        return ProcessState::Gone;
    }
    switch (stat->state) {
        case 'Z':
        case 'X':
        case 'x':
            return ProcessState::Gone;
        case 'T':
        case 't':
            return ProcessState::Stopped;
        default:
            return ProcessState::Running;
    }
}

std::string DisplayKey(const std::string& display) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) {
        return display;
    }
    std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (HostIsThisMachine(host)) {
        host.clear();
    }
    return host + ":" + number;
}

std::string SessionObjectName(const std::string& name) {
    const char* display = std::getenv("DISPLAY");
    return name + "@" + DisplayKey(display != nullptr ? display : "");
}

uint32_t ReadFirstWindow(std::span<const std::byte> block) {
    return ReadLittleEndian32(block, 0);
}

void WriteFirstWindow(std::span<std::byte> block, uint32_t window) {
    WriteLittleEndian32(block, 0, window);
}

void WriteSharedArguments(std::span<std::byte> block, const std::vector<std::string>& arguments) {
    const std::span<std::byte> area = ArgumentArea(block);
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
    const std::size_t areaSize = std::min(block.size() - kArgumentsOffset, kSharedArgumentBytes);
    std::vector<std::string> list;
    std::size_t at = 0;
    for (int i = 0; i < count && at < areaSize; ++i) {
        const std::size_t length = ::strnlen(area + at, areaSize - at);
        list.emplace_back(area + at, length);
        at += length + 1;
    }
    return list;
}

namespace {

// A start stamp is a process id and its start in clock ticks (64 bits), both little-endian.
StartStamp ReadStartStampAt(std::span<const std::byte> block, std::size_t pidOffset, std::size_t ticksOffset) {
    StartStamp stamp;
    stamp.pid = ReadLittleEndian32(block, pidOffset);
    stamp.ticks = ReadLittleEndian32(block, ticksOffset) |
                  (static_cast<uint64_t>(ReadLittleEndian32(block, ticksOffset + 4)) << 32);
    return stamp;
}

void WriteStartStampAt(std::span<std::byte> block, std::size_t pidOffset, std::size_t ticksOffset,
                       const StartStamp& stamp) {
    WriteLittleEndian32(block, pidOffset, stamp.pid);
    WriteLittleEndian32(block, ticksOffset, static_cast<uint32_t>(stamp.ticks));
    WriteLittleEndian32(block, ticksOffset + 4, static_cast<uint32_t>(stamp.ticks >> 32));
}

}  // namespace

StartStamp ReadSenderStart(std::span<const std::byte> block) {
    return ReadStartStampAt(block, kSenderPidOffset, kSenderTicksOffset);
}

void WriteSenderStart(std::span<std::byte> block, const StartStamp& stamp) {
    WriteStartStampAt(block, kSenderPidOffset, kSenderTicksOffset, stamp);
}

StartStamp ReadFirstStart(std::span<const std::byte> block) {
    return ReadStartStampAt(block, kFirstPidOffset, kFirstTicksOffset);
}

void WriteFirstStart(std::span<std::byte> block, const StartStamp& stamp) {
    WriteStartStampAt(block, kFirstPidOffset, kFirstTicksOffset, stamp);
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
    if (!arguments.empty()) {
        newest_ = start_;
    }
    Init();
    if (QCoreApplication::instance() != nullptr) {
        Serve(mainWindow);
    }
}

MyOneInstance::~MyOneInstance() = default;

void MyOneInstance::Serve(QWidget* mainWindow) {
    mainWindow_ = mainWindow;
    if (!endpoint_) {
        return;
    }
    message_window = platform::QtMessageEndpoint::Adopt(std::move(*endpoint_));
    endpoint_.reset();
    QObject::connect(message_window.get(), &platform::QtMessageEndpoint::messageReceived,
                     message_window.get(),
                     [this](quint32 message, quint64, qint64) { MessageWindowProc(message); });
}

void MyOneInstance::Init() {
    std::error_code error;
    // The lock exists before the block, locked until the first instance has written its window: a start
    // that finds the block made a moment ago by a first instance still setting up then waits for it,
    // instead of finding no lock and setting up as a second first instance.
    semaphore = platform::NamedSemaphore::Create(SessionObjectName(kSharedSemaphoreName), 0, 1, error);
    mapping = platform::NamedFileMapping::Create(SessionObjectName(kSharedBlockName), kSharedBlockSize, error);
    if (!mapping) {
        SayNoSingleInstance("the shared block cannot be made: " + error.message());
        return;
    }
    if (mapping->AlreadyExisted()) {
        SendToFirstInstance();
    } else {
        // Said at once, so that a start meanwhile knows the block's maker is there and waits for it.
        WriteFirstStart(mapping->Bytes(), start_);
        BecomeFirstInstance();
    }
}

void MyOneInstance::BecomeFirstInstance() {
    std::error_code error;
    std::optional<platform::MessageEndpoint> endpoint =
        platform::MessageEndpoint::Create(SessionObjectName(kOneInstanceWindowClass), error);
    if (!endpoint) {
        SayNoSingleInstance("no window for later starts: " + error.message());
        return;
    }
    endpoint_ = std::make_unique<platform::MessageEndpoint>(std::move(*endpoint));
    handle_ = endpoint_->Handle();
    if (semaphore && semaphoreSlotHeld_) {
        ReleaseSemaphoreSlot();
        CloseSemaphore();
    }
    if (!semaphore) {
        semaphore = platform::NamedSemaphore::Create(SessionObjectName(kSharedSemaphoreName), 0, 1, error);
    }
    WriteFirstStart(mapping->Bytes(), start_);
    WriteFirstWindow(mapping->Bytes(), handle_);
    if (semaphore) {
        semaphore->Release(1);
    } else {
        SayNoSingleInstance("the shared block's lock cannot be made: " + error.message());
    }
}

void MyOneInstance::SendToFirstInstance() {
    if (!AcquireSemaphore()) {
        BecomeFirstInstance();
        return;
    }
    try {
        if (!HandOver()) {
            BecomeFirstInstance();
            return;
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "MyOneInstance::SendToFirstInstance: EXCEPTION %s", e.what());
    }
    terminateRequested_ = true;
}

// With the block's lock held: writes the request and waits for the first instance to take it. False
// when this start is to carry on as a first instance.
bool MyOneInstance::HandOver() {
    const std::span<std::byte> block = mapping->Bytes();
    std::vector<std::string> handed;
    for (const std::string& argument : arguments) {
        handed.push_back(ArgumentForHandOver(argument));
    }
    WriteSharedArguments(block, handed);
    WriteSenderStart(block, start_);
    SetRequest(block, RequestState::Pending);
    // A window that is gone cannot answer: waiting for it would only delay taking its place.
    if (!platform::PostMessageTo(ReadFirstWindow(block), WM_INSTANCE_STARTED, 0, 0)) {
        DebugLog(kDebugGeneral, "MyOneInstance::SendToFirstInstance: the first instance is gone");
        SetRequest(block, RequestState::None);
        return false;
    }
    if (!AcquireSemaphore()) {
        // Withdrawn, so a first instance that only hangs for now cannot play it later as well.
        if (MoveFromPending(block, RequestState::Withdrawn)) {
            DebugLog(kDebugGeneral, "MyOneInstance::SendToFirstInstance: no answer, request withdrawn");
            return false;
        }
        // Taken at the last moment: the first instance plays it and frees the block when done.
        AcquireSemaphore();
    }
    ReleaseSemaphoreSlot();
    CloseSemaphore();
    return true;
}

bool MyOneInstance::AcquireSemaphore() {
    if (!semaphore) {
        std::error_code error;
        semaphore = platform::NamedSemaphore::Open(SessionObjectName(kSharedSemaphoreName), error);
        if (!semaphore) {
            return false;
        }
    }
    // The lock is held by the first instance while it starts and while it reads a request, or by a later
    // start waiting for it: either way the first instance's state says how long to wait.
    const auto begun = std::chrono::steady_clock::now();
    while (!(semaphoreSlotHeld_ = semaphore->WaitFor(kWaitSliceMs))) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - begun);
        const bool running = mapping && StateOfProcess(ReadFirstStart(mapping->Bytes())) == ProcessState::Running;
        if (waited.count() >= (running ? kRunningFirstInstanceWaitMs : kHandOverWaitMs)) {
            DebugLog(kDebugGeneral, "MyOneInstance::AcquireSemaphore: no answer within %lld ms",
                     static_cast<long long>(waited.count()));
            return false;
        }
    }
    return true;
}

void MyOneInstance::ReleaseSemaphoreSlot() {
    if (semaphore && semaphoreSlotHeld_) {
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
    const std::span<std::byte> block = mapping->Bytes();
    // A request for another window (this one was replaced while it hung) or one its sender withdrew
    // belongs to a start that went on without this window.
    if (ReadFirstWindow(block) != handle_ || !MoveFromPending(block, RequestState::Taken)) {
        DebugLog(kDebugGeneral, "MyOneInstance::MessageWindowProc: a withdrawn hand-over, dropped");
        return;
    }
    try {
        std::vector<std::string> list = ReadSharedArguments(block);
        const StartStamp sender = ReadSenderStart(block);
        if (!list.empty() && newest_ && sender < *newest_) {
            DebugLog(kDebugGeneral, "MyOneInstance::MessageWindowProc: a start older than the file taken");
            list.clear();
        } else if (!list.empty()) {
            newest_ = sender;
        }
        NotifyInstanceStarted(list);
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "MyOneInstance::MessageWindowProc: EXCEPTION %s", e.what());
    }
    // Freed also after a failed handler, so the later start does not wait out its bound.
    SetRequest(block, RequestState::None);
    if (semaphore) {
        semaphore->Release(1);
    }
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

void MyOneInstance::SayNoSingleInstance(const std::string& why) {
    static std::atomic<bool> said{false};
    DebugLog(kDebugGeneral, "MyOneInstance: no single instance: %s", why.c_str());
    if (!said.exchange(true)) {
        std::fprintf(stderr, "Strevio: every start opens its own window: %s\n", why.c_str());
    }
}

}  // namespace player
