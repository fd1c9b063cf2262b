// Flash contents kept in files (VORNA_SIM_FLASH_DIR): flash<i>.bin per D2XX index,
// its non-volatile status bits in flash<i>.status, and flash<i>.lock, held by the
// process that has the channel open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/flash.h"

namespace vornasim {

std::string flashFilePath(const std::string& directory, std::size_t index);
// A file that goes with flash<i>.bin: flash<i> and `suffix` (".status", ".chip", ...).
std::string besideFlashFile(const std::string& flashPath, const char* suffix);
// Loads the file into the flash; a missing file is created erased at the chip's size.
// The status bits come from their own file when it exists.
void loadFlashFile(const std::string& path, Flash& flash);
// Replaces the files with the flash's contents, through temporary files.
void saveFlashFile(const std::string& path, Flash& flash);
// flash<i>.boot, replaced whole: one line, what the FPGA made of the flash last.
void writeBootFile(const std::string& flashPath, const std::string& json);

// Keeps a flash's file in step with the flash, change by change, so that a process
// killed at any moment leaves on disk what the chip holds: each change is written
// into the file in place as soon as the call that made it ends.
class FlashFileKeeper {
public:
    FlashFileKeeper() = default;
    ~FlashFileKeeper() { stop(); }
    FlashFileKeeper(const FlashFileKeeper&) = delete;
    FlashFileKeeper& operator=(const FlashFileKeeper&) = delete;

    // Takes the file that loadFlashFile just loaded. A file shared through hard
    // links is first made one of its own, so the others stay as they were; a short
    // one is written out to the chip's size.
    void start(const std::string& path, Flash& flash);
    // Writes what changed since the flash was last clean, and marks it clean.
    void keep(const std::string& path, Flash& flash);
    // Lets go of the file.
    void stop();

private:
    std::FILE* file_ = nullptr;
};

// An exclusive hold on one channel's files against other processes, released when
// this object goes or when the process ends.
class ChannelLock {
public:
    ChannelLock() = default;
    ~ChannelLock() { release(); }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

    // False when another process holds it.
    bool acquire(const std::string& flashPath);
    void release();
    // Whether another process holds the channel now.
    static bool heldElsewhere(const std::string& flashPath);

private:
    std::intptr_t fd_ = -1;  // a descriptor, or a HANDLE
};

}  // namespace vornasim
