// The journal of kept bytes: before a run erases sectors that hold bytes it promised
// to keep (after the image in its last sector, the gaps of an Intel HEX file), it
// saves them on the host, one file per module and flash, written whole, checked by
// its SHA-256 and synced to the disk. With them goes each such sector's floor: the
// bits that every state the run can leave the sector in keeps set (the old bytes AND
// what the run writes there), since an erase only sets bits and a program only clears
// them. The file goes once the bytes are back in the flash and read back equal; until
// then, whatever ended the run, the next run on that module writes them back from it
// where the flash still stands on the floor. A run holds its journal under a lock
// while it may need it.
//
// Where: $XDG_STATE_HOME/vornaflash/journal (~/.local/state/vornaflash/journal when
// unset) on Linux, %LOCALAPPDATA%\vornaflash\journal on Windows. A file is named after
// the module's serial, the flash's identification and the module's USB location:
// module-VK000001A-flash-20ba18100000-usb-00001021.kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct KeptRange {
    std::uint32_t address = 0;  // in the flash
    std::vector<std::uint8_t> bytes;
};

// Which module and flash a journal belongs to.
struct JournalKey {
    std::string serial;          // as D2XX lists it, bytes
    std::uint32_t location = 0;  // the USB location (LocId)
    std::string flashId;         // the identification read, "20 ba 18 10 00 00"
};

struct Journal {
    JournalKey key;
    std::vector<KeptRange> kept;
    // Per sector the kept bytes lie in: the bits the run leaves set whatever its end.
    std::vector<KeptRange> floors;
};

namespace kept_journal {

std::filesystem::path folder();
std::filesystem::path fileFor(const JournalKey& key);
// Every journal of this serial and flash identification, at any USB location.
std::vector<std::filesystem::path> find(const JournalKey& key);

// Written through a temporary file, synced, renamed into place and the folder synced:
// there whole or not at all; a name taken by anything but a regular file is refused.
// False with `problem` in words.
bool save(const Journal& journal, std::filesystem::path& file, std::string& problem);
// A journal whose every range lies inside a flash of `flashSize` bytes, the kept ones
// apart from each other and each inside a floor, its data as its digest says; false
// with `problem` when it cannot be read, is not one of ours, or is damaged.
bool load(const std::filesystem::path& file, std::uint32_t flashSize, Journal& journal, std::string& problem);
bool remove(const std::filesystem::path& file, std::string& problem);

// A path as the system's file calls here take it: bytes on POSIX, UTF-8 on Windows.
std::string pathBytes(const std::filesystem::path& path);

}  // namespace kept_journal
