#include "player/CodecPreload.h"

#include <fontconfig/fontconfig.h>

#include "engine/base/Myutils.h"
#include "engine/load/AVLibLoader.h"
#include "engine/load/FFLoad.h"

namespace player {

CodecPreload::CodecPreload(std::string codecFolder, std::string AFileName, std::optional<int64_t> start)
    : thread_([this, folder = std::move(codecFolder), file = std::move(AFileName), start] {
          Run(folder, file, start);
      }) {}

CodecPreload::~CodecPreload() {
    Wait();
}

void CodecPreload::FileMayOpen() {
    {
        const std::lock_guard lock(gateLock_);
        fileGate_.open = true;
    }
    gateOpened_.notify_all();
}

void CodecPreload::ToolkitStarted() {
    {
        const std::lock_guard lock(gateLock_);
        fileGate_.open = true;
        toolkitGate_.open = true;
    }
    gateOpened_.notify_all();
}

bool CodecPreload::WaitsForTheFile() {
    return WaitsAt(fileGate_);
}

bool CodecPreload::WaitsForToolkit() {
    return WaitsAt(toolkitGate_);
}

bool CodecPreload::WaitsAt(const Gate& gate) {
    const std::lock_guard lock(gateLock_);
    return gate.waiting;
}

void CodecPreload::WaitAt(Gate& gate) {
    std::unique_lock lock(gateLock_);
    gate.waiting = !gate.open;
    gateOpened_.wait(lock, [&gate] { return gate.open; });
    gate.waiting = false;
}

void CodecPreload::Wait() {
    ToolkitStarted();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::unique_ptr<TEarlyOpen> CodecPreload::TakeEarlyOpen() {
    Wait();
    return std::move(earlyOpen_);
}

void CodecPreload::Abandon() {
    abandoned_ = true;
    Wait();
    // Cancelled at its next read, and joined.
    earlyOpen_.reset();
}

void CodecPreload::Run(const std::string& codecFolder, const std::string& AFileName,
                       std::optional<int64_t> start) {
    try {
        // The same loads as the player's, which then find everything in place; a failure here is met
        // again, and reported, by the player's own load.
        FFLoader().SetLibraryPath(codecFolder);
        // One library at a time, in the order they build on each other: the system's loader is held for
        // each load, and the window's own loads (its platform plugins) get their turns in between. The
        // file is opened as soon as what the open uses is in, while the rest loads.
        bool loaded = true;
        for (const TLibrary library : {avUtil, swResample, avCodec, avFormat}) {
            if (abandoned_) {
                return;
            }
            loaded = FFLoader().Load(library) && loaded;
        }
        // The font configuration and its caches, which the window reads when it is first shown, are read
        // meanwhile: the toolkit then finds them read.
        if (!abandoned_) {
            FcInit();
        }
        // A later start hands its file over: only the first instance opens it.
        WaitAt(fileGate_);
        if (loaded && !AFileName.empty() && !abandoned_) {
            earlyOpen_ = StartEarlyOpen(AFileName, start);
        }
        // The rest waits for the toolkit's own loads, which the window's start cannot do without.
        WaitAt(toolkitGate_);
        if (abandoned_) {
            return;
        }
        // libavdevice is left to the set's load, which only looks for it until a device is asked for.
        for (const TLibrary library : {swScale, myUtil, avFilter}) {
            loaded = FFLoader().Load(library) && loaded;
        }
        if (!loaded) {
            // The set's load below then unloads every member, which the open must not be using.
            earlyOpen_.reset();
        }
        if (FFLoader().Load(CPlayerLibraries)) {
            FFLoader().Load(libSoundTouch);
        }
        std::string error;
        MyFreeLibrary(MyLoadLibrary(codecFolder, kSDLLibraryFile, error));
    } catch (...) {
        // Left to the player's load.
    }
}

}  // namespace player
