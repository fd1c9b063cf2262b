#include "sim/flash_file.h"

#include <map>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

namespace vornasim {
namespace {

const char kFlashSuffix[] = ".bin";
const char kStatusSuffix[] = ".status";
const char kLockSuffix[] = ".lock";
const char kWeakSuffix[] = ".weak";

std::string statusPath(const std::string& flashPath) { return besideFlashFile(flashPath, kStatusSuffix); }
std::string weakPath(const std::string& flashPath) { return besideFlashFile(flashPath, kWeakSuffix); }

// Writes through a temporary file and a rename, so a reader never sees half a file.
bool replaceFile(const std::string& path, const std::uint8_t* data, std::size_t n) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (!file) {
            std::cerr << "vornaflash emulator: cannot write " << temporary << "\n";
            return false;
        }
    }
#ifdef _WIN32
    const bool replaced = MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    const bool replaced = std::rename(temporary.c_str(), path.c_str()) == 0;
#endif
    if (!replaced) {
        std::cerr << "vornaflash emulator: cannot replace " << path << "\n";
        return false;
    }
    return true;
}

// The whole array, through a temporary file and a rename.
bool replaceWithFlash(const std::string& path, const Flash& flash) {
    std::vector<std::uint8_t> memory(flash.size());
    flash.store(0, memory.data(), memory.size());
    return replaceFile(path, memory.data(), memory.size());
}

// The status register, then the second register where the part has one: "0x5c 0x02".
void loadStatus(const std::string& path, Flash& flash) {
    std::ifstream file(path);
    unsigned bits = 0;
    if (file >> std::hex >> bits) flash.setNonVolatileStatus(static_cast<std::uint8_t>(bits));
    if (file >> std::hex >> bits) flash.setSecondRegister(static_cast<std::uint8_t>(bits));
    flash.markStatusClean();
}

void saveStatus(const std::string& path, Flash& flash) {
    char text[16];
    const auto second = flash.secondRegister();
    const int n = second ? std::snprintf(text, sizeof text, "0x%02x 0x%02x\n", flash.nonVolatileStatus(), *second)
                         : std::snprintf(text, sizeof text, "0x%02x\n", flash.nonVolatileStatus());
    if (replaceFile(path, reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n))) {
        flash.markStatusClean();
    }
}

// Weak bits, one byte per line: "0x001234 0x5a", address and bits; no file, none.
void loadWeak(const std::string& path, Flash& flash) {
    std::map<std::uint32_t, std::uint8_t> weak;
    std::ifstream file(path);
    unsigned long address = 0;
    unsigned bits = 0;
    while (file >> std::hex >> address >> bits) {
        if (address < flash.size() && bits != 0 && bits <= 0xFF) weak[static_cast<std::uint32_t>(address)] |= bits;
    }
    flash.setWeakBits(std::move(weak));
}

void saveWeak(const std::string& path, Flash& flash) {
    if (flash.weakBits().empty()) {
        std::error_code missing;
        std::filesystem::remove(path, missing);
        flash.markWeakClean();
        return;
    }
    std::string text;
    char line[32];
    for (const auto& [address, bits] : flash.weakBits()) {
        const int n = std::snprintf(line, sizeof line, "0x%06x 0x%02x\n", address, bits);
        text.append(line, static_cast<std::size_t>(n));
    }
    if (replaceFile(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) flash.markWeakClean();
}

}  // namespace

void writeBootFile(const std::string& flashPath, const std::string& json) {
    const std::string line = json + "\n";
    replaceFile(besideFlashFile(flashPath, ".boot"), reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

std::string besideFlashFile(const std::string& flashPath, const char* suffix) {
    return flashPath.substr(0, flashPath.size() - std::string(kFlashSuffix).size()) + suffix;
}

std::string flashFilePath(const std::string& directory, std::size_t index) {
    return directory + "/flash" + std::to_string(index) + kFlashSuffix;
}

void loadFlashFile(const std::string& path, Flash& flash) {
    loadStatus(statusPath(path), flash);
    flash.eraseAll();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        saveFlashFile(path, flash);
        return;
    }
    // A short file leaves the rest erased.
    std::vector<std::uint8_t> sector(kSectorSize);
    for (std::uint32_t address = 0; address < flash.size() && file; address += kSectorSize) {
        file.read(reinterpret_cast<char*>(sector.data()), kSectorSize);
        flash.load(address, sector.data(), static_cast<std::size_t>(file.gcount()));
    }
    loadWeak(weakPath(path), flash);
    flash.markClean();
}

void saveFlashFile(const std::string& path, Flash& flash) {
    if (flash.statusDirty()) saveStatus(statusPath(path), flash);
    if (flash.weakDirty()) saveWeak(weakPath(path), flash);
    if (!flash.dirty()) return;
    if (replaceWithFlash(path, flash)) flash.markClean();
}

void FlashFileKeeper::start(const std::string& path, Flash& flash) {
    stop();
    // Written whole first when shared through hard links, or short (a short file
    // reads as padded with 0xFF, which writing in place would not keep).
    std::error_code error;
    if (std::filesystem::hard_link_count(path, error) > 1 || std::filesystem::file_size(path, error) != flash.size()) {
        replaceWithFlash(path, flash);
    }
    file_ = std::fopen(path.c_str(), "r+b");
    if (file_ == nullptr) std::cerr << "vornaflash emulator: cannot open " << path << "\n";
}

void FlashFileKeeper::keep(const std::string& path, Flash& flash) {
    if (flash.statusDirty()) saveStatus(statusPath(path), flash);
    if (flash.weakDirty()) saveWeak(weakPath(path), flash);
    if (!flash.dirty()) return;
    if (file_ == nullptr) {
        saveFlashFile(path, flash);
        return;
    }
    std::vector<std::uint8_t> bytes;
    bool written = true;
    for (const auto& [start, length] : flash.changes()) {
        bytes.resize(length);
        flash.store(start, bytes.data(), length);
        written = written && std::fseek(file_, static_cast<long>(start), SEEK_SET) == 0 &&
                  std::fwrite(bytes.data(), 1, length, file_) == length;
    }
    // Out of this process: a kill after this loses nothing.
    written = written && std::fflush(file_) == 0;
    if (!written) {
        std::cerr << "vornaflash emulator: cannot write " << path << "\n";
        return;
    }
    flash.markClean();
}

void FlashFileKeeper::stop() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

#ifdef _WIN32

namespace {

// An exclusive lock on the lock file's first byte, held by an open handle.
HANDLE lockedHandle(const std::string& path) {
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(file);
        return nullptr;
    }
    return file;
}

}  // namespace

bool ChannelLock::acquire(const std::string& flashPath) {
    release();
    const std::string path = flashPath + kLockSuffix;
    const HANDLE file = lockedHandle(path);
    if (file == INVALID_HANDLE_VALUE) {
        std::cerr << "vornaflash emulator: cannot open " << path << "\n";
        return true;  // nothing to hold, nothing to refuse
    }
    if (file == nullptr) return false;
    fd_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void ChannelLock::release() {
    if (fd_ == -1) return;
    CloseHandle(reinterpret_cast<HANDLE>(fd_));  // closing lets go of the lock
    fd_ = -1;
}

bool ChannelLock::heldElsewhere(const std::string& flashPath) {
    const HANDLE file = lockedHandle(flashPath + kLockSuffix);
    if (file == nullptr) return true;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return false;
}

#else

bool ChannelLock::acquire(const std::string& flashPath) {
    release();
    const std::string path = flashPath + kLockSuffix;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ == -1) {
        std::cerr << "vornaflash emulator: cannot open " << path << "\n";
        return true;  // nothing to hold, nothing to refuse
    }
    if (::flock(static_cast<int>(fd_), LOCK_EX | LOCK_NB) != 0) {
        release();
        return false;
    }
    return true;
}

void ChannelLock::release() {
    if (fd_ == -1) return;
    ::close(static_cast<int>(fd_));  // closing lets go of the lock
    fd_ = -1;
}

bool ChannelLock::heldElsewhere(const std::string& flashPath) {
    const int fd = ::open((flashPath + kLockSuffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

#endif

}  // namespace vornasim
