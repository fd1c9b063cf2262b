// The journal of kept bytes: before a run erases sectors that hold bytes it promised
// to keep (after the image in its last sector, the gaps of an Intel HEX file), it
// saves them on the host, one file per module and flash, written whole and synced to
// the disk. The file goes once the bytes are back in the flash and read back equal;
// until then, whatever ended the run, the next run on that module writes them back
// from it.
//
// Where: $XDG_STATE_HOME/vornaflash/journal (~/.local/state/vornaflash/journal when
// unset) on Linux, %LOCALAPPDATA%\vornaflash\journal on Windows. A file is named after
// the module's serial, the flash's identification and the module's USB location:
// module-VK000001-flash-20ba18100000-usb-00001021.kept.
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

namespace kept_journal {

std::filesystem::path folder();
std::filesystem::path fileFor(const JournalKey& key);
// The journals of this module and flash. `anyLocation`: one at another USB location
// counts too (the module moved to another port), for a module whose serial tells it
// apart; else only the journal of this location.
std::vector<std::filesystem::path> find(const JournalKey& key, bool anyLocation);

// Written through a temporary file, synced, renamed into place and the folder synced:
// there whole or not at all. False with `problem` in words.
bool save(const JournalKey& key, const std::vector<KeptRange>& ranges, std::filesystem::path& file,
          std::string& problem);
// A journal's ranges; false with `problem` when it cannot be read or is not one of ours.
bool load(const std::filesystem::path& file, std::vector<KeptRange>& ranges, std::string& problem);
bool remove(const std::filesystem::path& file, std::string& problem);
// Puts a journal aside, under its name with ".unused" added, so that no run applies it.
bool setAside(const std::filesystem::path& file, std::filesystem::path& aside, std::string& problem);

// A path as the system's file calls here take it: bytes on POSIX, UTF-8 on Windows.
std::string pathBytes(const std::filesystem::path& path);

}  // namespace kept_journal
