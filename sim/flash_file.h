// Flash contents kept in files (VORNA_SIM_FLASH_DIR): flash<i>.bin per D2XX index,
// its non-volatile status bits in flash<i>.status, and flash<i>.lock, held by the
// process that has the channel open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/flash.h"

namespace vornasim {

std::string flashFilePath(const std::string& directory, std::size_t index);
// Loads the file into the flash; a missing file is created erased at the chip's size.
// The status bits come from their own file when it exists.
void loadFlashFile(const std::string& path, Flash& flash);
// Replaces the files with the flash's contents, through temporary files.
void saveFlashFile(const std::string& path, Flash& flash);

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
