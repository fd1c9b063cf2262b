// The SPI NOR flash on the bus: its command set, each command framed by chip select
// and every read checked; its busy waits and their limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/flash_parts.h"
#include "engine/outcomes.h"
#include <wx/string.h>

#include "engine/spi_bus.h"

// The flash's geometry.
constexpr std::uint32_t kFlashSize = 16777216;  // 16 MiB: what three address bytes reach
constexpr std::uint32_t kSectorSize = 65536;
constexpr std::uint32_t kPageSize = 256;

class FlashPart {
public:
    explicit FlashPart(SpiBus& bus) : bus(bus) {}

    // Where the part's lines go: what failed, what it waits for.
    void setLog(std::function<void(const wxString&)> log) { logLine = std::move(log); }

    // The part the flash was identified as (null: not known), for what its status
    // bits mean while it is busy.
    void identifiedAs(const FlashPartInfo* info) { part = info; }
    // What every busy wait asks between two status polls, each a whole command with
    // chip select high again: the owner's chance to hear its front end there, never
    // inside a command. True ends a wait for an earlier operation; a wait for the
    // part's own erase or program goes on, the operation being under way, and the
    // owner stops after it.
    void setStopCheck(std::function<bool()> check) { stopAsked = std::move(check); }

    FT_STATUS readIdentification(std::uint8_t* buffer, std::uint8_t count);
    FT_STATUS writeEnable();
    FT_STATUS writeDisable();
    // The caller's byte changes only with a real answer.
    FT_STATUS readStatus(std::uint8_t& status);
    // The status register, and with `second` the second register in the same write.
    FT_STATUS writeStatus(std::uint8_t value, std::optional<std::uint8_t> second = std::nullopt);
    // The one-byte register a part's protection scheme reads besides the status
    // register (FlashPartInfo::secondRegisterCode); code 0 reads nothing.
    FT_STATUS readSecondRegister(std::uint8_t code, std::uint8_t& value);
    // The factory's unique ID where the part has one (FlashPartInfo::uniqueIdCode);
    // empty, FT_OK, on a part without.
    FT_STATUS readUniqueId(const FlashPartInfo& info, std::vector<std::uint8_t>& id);
    // `count` bytes of the part's SFDP area from `address` (0x5A, three address bytes,
    // eight dummy clocks); the buffer changes only with a real answer.
    FT_STATUS readSfdp(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count);

    // Polls the status until the flash is done with a page or a sector.
    FT_STATUS waitWhileBusy();
    // Given the status a session read first: waits out an erase or program that an
    // earlier process started and did not see end (it was killed), so nothing reads
    // 0xff for data, and reads the status again. `waited` says whether it had to. It
    // polls after pauses the MPSSE clocks out, the host asleep meanwhile, for as long
    // as the slowest operation of any part may take; a stop request ends it
    // (kStatusStopped).
    FT_STATUS waitOutEarlierOperation(std::uint8_t& status, bool* waited = nullptr);
    // The same for a session that reads data first: reads the status to know.
    FT_STATUS waitForIdle();

    // Reads `count` bytes from `address`, a chunk at a time. After each chunk,
    // `chunkDone` with the bytes read so far may end the read: kStatusStopped.
    using ChunkDone = std::function<bool(std::uint32_t done)>;
    FT_STATUS read(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count, const ChunkDone& chunkDone = {});

    // The 64 KiB sector erase command alone; eraseSector is the whole erase: write
    // enable, the command and the wait until the flash is done.
    FT_STATUS sendSectorErase(std::uint32_t address);
    FT_STATUS eraseSector(std::uint32_t address);
    FT_STATUS chipErase();
    // Write enable, the page program and the wait; at most one page.
    FT_STATUS pageProgram(const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count);

    // Commands whose answers are collected later (SpiBus::collectReads): a status
    // read, and a page program after its status read and write enable.
    FT_STATUS queueStatusRead();
    FT_STATUS queuePageProgram(const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count);

private:
    // An addressed command: the identified part's code (`partCode`) with its address
    // bytes, or before the part is known the standard three-byte one.
    SpiFrame addressed(std::uint8_t standardCode, std::uint8_t FlashPartInfo::*partCode, std::uint32_t address) const;
    // The page program command: code, address and data in one frame.
    SpiFrame pageProgramFrame(const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count) const;
    // One framed command of a code alone.
    FT_STATUS sendCode(std::uint8_t code);
    // One framed command of a code and `count` bytes in; any failure is the command's.
    FT_STATUS readRegister(std::uint8_t code, std::uint8_t* buffer, std::uint32_t count);
    // A one-byte status register; `status` changes only with a real answer.
    FT_STATUS readStatusRegister(std::uint8_t code, std::uint8_t& status);
    // `hearOwner`: the stop check is asked between polls (a chip erase is waited out whole).
    FT_STATUS pollWhileBusy(int limitSeconds, bool hearOwner, const char* operation);
    void log(const wxString& line) const {
        if (logLine) logLine(line);
    }
    bool stopIsAsked() const { return stopAsked && stopAsked(); }
    // One poll of the wait for an earlier operation: a pause, then the status.
    FT_STATUS statusAfterPause(std::uint8_t& status);
    // A part that flags a failed program or erase stays busy until the flags are
    // cleared: they are, its write enable dropped, and the failure reported.
    FT_STATUS clearFailedOperation(std::uint8_t status);

    SpiBus& bus;
    std::function<void(const wxString&)> logLine;
    const FlashPartInfo* part = nullptr;
    std::function<bool()> stopAsked;
};
