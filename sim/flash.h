// An SPI NOR flash modelled on the Micron N25Q128 (16 MiB), seen from its pins: chip
// select, clock edges in SPI mode 0 or 3, DI and DO. Whole bytes can also be
// exchanged in bulk, which is what the common MPSSE commands use. Other parts differ
// in what FlashModel says: their identification, size and 4-byte commands, how their
// block-protect bits map to a range, the registers they add, and their busy times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/timing.h"

namespace vornasim {

constexpr std::uint32_t kFlashSize = 16u << 20;   // the N25Q128A's, and most parts'
constexpr std::uint32_t kLargestFlashSize = 32u << 20;  // the MT25QL256's
constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kSectorSize = 64u << 10;
constexpr std::uint32_t kSubsectorSize = 4u << 10;
constexpr std::uint8_t kErasedByte = 0xFF;
constexpr std::uint8_t kProtectAllStatus = 0x5C;  // BP3-BP0 set


// What a part's SFDP area (0x5A) describes, where it differs from what the part does
// (sim/sfdp_area.h builds the bytes).
struct SfdpSetting {
    bool present = true;
    std::uint32_t sectorErase = 0;      // what it says 0xD8 erases; 0: what it does
    std::uint32_t pageSize = kPageSize;  // what it says its page is
    std::uint8_t quadEnable = 0;        // its quad enable requirements code (DWORD 15)
};

// What sets one part apart.
struct FlashModel {
    // What 0x9F answers: manufacturer, type, capacity, then the part's further bytes.
    std::array<std::uint8_t, 20> identification{0x20, 0xBA, 0x18, 0x10, 0x00, 0x00};
    // How the block-protect bits map to a range: Micron's (BP3-BP0 at bits 6 and 4-2,
    // TB at bit 5), Winbond's (BP2-BP0, TB, SEC; CMP in status register 2) or
    // Macronix's (BP3-BP0 at bits 5-2; TB in the configuration register) or
    // Infineon's (BP2-BP0; TBPROT in the configuration register, read with 0x35; bits
    // 6 and 5 of the status register flag a failed program or erase).
    enum class Protection { Micron, Winbond, Macronix, Spansion } protection = Protection::Micron;
    std::optional<std::uint8_t> status2;        // what 0x35 answers: Winbond's status register 2, Infineon's configuration
    std::optional<std::uint8_t> configuration;  // what 0x15 answers, on Macronix's
    PartTimes times = kN25Q128Times;
    // A power of two. Past 16 MiB the part has Micron's 4-byte commands (0x13 read,
    // 0x12 page program, 0xDC sector and 0x21 subsector erase, each with four address
    // bytes); its 3-byte ones reach the lowest 16 MiB, its extended address register
    // being left at 0.
    std::uint32_t size = kFlashSize;
    // Winbond's Read Unique ID (0x4B, four dummy bytes, then the 64-bit number the
    // factory set); other makers give 0x4B another meaning, which is not modelled.
    bool uniqueId = false;
    // What 0xD8 (and 0xDC) erases: 64 KiB on every part of the table; a part given
    // by `id:` may erase another size, whatever its SFDP says.
    std::uint32_t sectorEraseSize = kSectorSize;
    // 0x20 (and 0x21) erases 4 KiB.
    bool subsectorErase = true;
    // The 4-byte commands (0x13, 0x12, 0xDC, 0x21) on a part of 16 MiB too: Infineon's.
    bool fourByteCommands = false;
    // Winbond's W25Q256JV: BP3-BP0 at bits 5-2 in steps of 64 KiB blocks, TB at bit 6, no SEC.
    bool fourBlockProtectBits = false;
    SfdpSetting sfdp;
};

constexpr std::size_t kUniqueIdBytes = 8;
using UniqueId = std::array<std::uint8_t, kUniqueIdBytes>;

// N25Q128A (the default), MT25QL128, MT25QL256, W25Q128JV, W25Q128JV-M, W25Q256JV, MX25L12835F, S25FL128S, or id:HHHHHH
// (or id: and six bytes) for a part of that identification otherwise like the
// N25Q128A; nothing for another name.
std::optional<FlashModel> flashModelNamed(const std::string& name);

struct FlashFaults {
    bool stuckBusy = false;         // the busy bit never clears once set
    bool protectAll = false;        // every block-protect bit set at start
    bool absent = false;            // no flash on the bus: chip select reaches nothing
    std::vector<std::uint32_t> flippedBytes;  // read back with bit 0 inverted
    // The process is killed once the call that sent the flash its killAt-th command
    // of this opcode (counted in this process) has ended; 0: never.
    std::uint8_t killOpcode = 0;
    std::uint64_t killAt = 0;
};

struct FlashCounters {
    std::array<std::uint64_t, 256> commands{};  // by opcode
    std::uint64_t busyPolls = 0;                // status reads whose first byte showed busy
    Picos busyTime = 0;                         // summed busy times of the operations run
    std::uint64_t programsIgnored = 0;          // whole page programs refused (busy, no WEL)
    std::uint32_t mostSendsOfAPage = 0;         // page programs sent for the same page, at most
    std::vector<std::uint8_t> sendsOfPage;      // by page; allocated at the first page program
    const char* powerCutDuring = nullptr;       // what a power cut found under way ("none" for nothing)
    double powerCutDone = 0;                    // the share of its busy time that had passed
};

class Flash {
public:
    Flash(const FlashFaults& faults, const Timing& timing, const FlashModel& model = {});
    // Whether a kill fault's command came: the call under way ends, then the process dies.
    bool killDue() const { return killDue_; }
    // The factory's unique ID, on a part that has one.
    void setUniqueId(const UniqueId& id) { uniqueId_ = id; }

    std::uint32_t size() const { return model_.size; }
    // The array as stored, without read faults: a sector exists once written.
    void load(std::uint32_t address, const std::uint8_t* data, std::size_t n);
    void store(std::uint32_t address, std::uint8_t* out, std::size_t n) const;
    void eraseAll();
    bool dirty() const { return dirty_; }
    void markClean() {
        dirty_ = false;
        changes_.clear();
    }
    // The address ranges (start, length) changed since the flash was last clean, in
    // the order the operations completed.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& changes() const { return changes_; }

    // BP3-BP0, TB and SRWD, kept by the chip without power.
    std::uint8_t nonVolatileStatus() const { return statusBits_; }
    void setNonVolatileStatus(std::uint8_t bits);
    // The part's second register, kept without power too: Winbond's status register 2,
    // Infineon's or Macronix's configuration register; nothing on a Micron part.
    std::optional<std::uint8_t> secondRegister() const;
    void setSecondRegister(std::uint8_t bits);
    // Whether the part answers a read on four data lines: a Micron part always, the
    // others with their quad enable bit set.
    bool quadEnabled() const;
    // A read as the FPGA's SPI master issues it, on lines of its own (the host's chip
    // select high): the opcode with its address and, for every read but 0x03, eight dummy
    // clocks, then n bytes into `out`. False when the part does not answer it (an
    // opcode it lacks, a quad read with quad enable clear, a 4-byte read on a part
    // without them, busy, or no flash): the data lines float, the master reads 0xFF.
    bool masterRead(std::uint8_t opcode, std::uint32_t address, std::uint8_t* out, std::size_t n, Picos now);
    // How far a master read with `opcode` reaches before it wraps to 0: three address
    // bytes reach the lowest 16 MiB.
    std::uint32_t masterReadReach(std::uint8_t opcode) const;
    bool statusDirty() const { return statusDirty_; }
    void markStatusClean() { statusDirty_ = false; }

    enum class Phase {
        Opcode, Address, Dummy, ReadData, ProgramData, StatusData, FlagStatusData, RegisterData,
        WriteStatusData, IdData, UniqueIdData, SfdpData, Done, Ignored
    };

    // What the chip holds only while it has power: the write enable latch, the error
    // flags, the operation in progress and the bus state of the command being sent.
    // It outlives the process that drove the pins, as the chip does.
    struct Live {
        bool writeEnabled = false;
        std::uint8_t flagErrors = 0;     // flag status bits 5, 4 and 1, until cleared
        std::uint8_t statusErrors = 0;   // Infineon's P_ERR and E_ERR: busy until cleared
        std::uint8_t registerValue = 0;  // the configuration register being read
        bool operating = false;
        Picos busyUntil = 0;

        bool selected = false;
        bool dataOut = true;
        std::uint8_t current = kErasedByte;  // the byte DO carries in this byte slot
        std::uint8_t shiftIn = 0;
        int bitsInByte = 0;
        std::uint64_t bytesInCommand = 0;
        std::uint8_t opcode = 0;
        Phase phase = Phase::Opcode;
        Phase afterAddress = Phase::Done;
        int addressBytesLeft = 0;
        std::uint32_t address = 0;
        int addressLength = 3;             // of the command being sent
        std::uint32_t ignoredAddress = 0;  // of a page program refused at its opcode
        std::uint32_t idPosition = 0;
        std::uint8_t newStatus = 0;
        std::uint8_t newSecond = 0;  // a status write's second byte, or Winbond's 0x31's only one
        bool statusPolled = false;
        std::array<std::uint8_t, kPageSize> pageBuffer{};
        std::uint32_t pageOffset = 0;
    };
    const Live& live() const { return live_; }
    // Takes over a chip left powered by another process; busy for `busyLeft` from `now`.
    void setLive(const Live& live, Picos now, Picos busyLeft);
    // How long the operation in progress still runs.
    Picos busyLeft(Picos now) const;

    FlashCounters& counters() { return counters_; }

    // Power is cut at `now`: an operation under way is left partial, drawn from `seed`
    // (a page program with some of its 1 -> 0 changes made, an erase with some of
    // the 0 bits set and some left weak, a status write done or not), and what the
    // chip holds only while powered is lost.
    void cutPower(Picos now, std::uint64_t seed);
    // The operation a power cut at `now` would cut short ("page program", "erase" or
    // "status write") and the share of its busy time passed; nothing when none is.
    std::optional<std::pair<const char*, double>> underwayAt(Picos now) const;
    // Bits that read 0 or 1 at random until an erase takes them: by address, the
    // bits of that byte. A program of 0 into one makes it a solid 0.
    const std::map<std::uint32_t, std::uint8_t>& weakBits() const { return weak_; }
    void setWeakBits(std::map<std::uint32_t, std::uint8_t> weak);
    bool weakDirty() const { return weakDirty_; }
    void markWeakClean() { weakDirty_ = false; }

    void select(Picos now);
    void deselect(Picos now);
    bool selected() const { return live_.selected; }

    // DO: high when the flash is not driving it.
    bool dataOut() const { return live_.selected ? live_.dataOut : true; }
    void risingEdge(bool dataIn, Picos now);
    void fallingEdge(Picos now);

    // True when no byte is half shifted, so whole bytes may be exchanged in bulk.
    bool byteAligned() const { return live_.bitsInByte == 0; }
    // True when the bits on DI change nothing until chip select rises and DO is not
    // driven: whatever edge or bit order they come in, only their number counts.
    bool inert() const;
    // Exchanges n whole bytes in SPI mode 0, byte i at start + i * byteTime; the
    // clock ends low. `in` null means every DI byte is `fill`; `out` may be null.
    void exchange(const std::uint8_t* in, std::uint8_t fill, std::uint8_t* out, std::size_t n,
                  Picos start, Picos byteTime);

private:

    // Chip select changed: the bus state of the command starts again.
    void startFrame(bool selected);
    std::uint8_t output(Picos now);
    void consume(std::uint8_t byte, Picos now);
    void beginCommand(std::uint8_t opcode, Picos now);
    void expectAddress(Phase after);
    void addressComplete();
    void execute(Picos now);
    // A page program, and a sector or subsector erase, once chip select rises on them.
    void executeProgram(Picos now);
    void executeErase(Picos now);
    // A status write (0x01 with one or two bytes, Winbond's 0x31), once chip select rises.
    void executeRegisterWrite(Picos now);
    // What the second register becomes when a status write brings it `written`, and
    // when a status write brings the status register alone.
    std::uint8_t secondAfterWrite(std::uint8_t written) const;
    std::uint8_t secondAfterOneByteWrite() const;
    bool takesTwoStatusBytes() const;

    void settle(Picos now);
    bool busy(Picos now);
    std::uint8_t status(Picos now);
    void startOperation(Picos now, Picos duration);

    void countPageSend();
    std::uint32_t addressMask() const { return model_.size - 1; }
    // Opcode and address: the length of an erase, one byte short of the shortest program.
    std::uint64_t eraseLength() const { return 1 + static_cast<std::uint64_t>(live_.addressLength); }
    bool spansion() const { return model_.protection == FlashModel::Protection::Spansion; }
    // A program or erase the part refuses (protected, or not its to do), flagged its way.
    void refuse(std::uint8_t flagError, std::uint8_t statusError);
    // The range the status bits protect: first byte and length, 0 for none.
    std::pair<std::uint32_t, std::uint32_t> protectedRange() const;
    bool rangeProtected(std::uint32_t start, std::uint32_t size) const;
    std::uint8_t readByte(std::uint32_t address) const;
    void copyOut(std::uint8_t* out, std::uint32_t address, std::size_t n) const;
    void programPage();
    void erase(std::uint32_t address, std::uint32_t size);

    // What an operation under way changes, kept from its start so that a power cut
    // can leave it partial.
    struct Underway {
        enum class Kind { None, Program, Erase, StatusWrite } kind = Kind::None;
        std::uint32_t start = 0;
        std::vector<std::uint8_t> before;  // the bytes it changes, as they were
        std::uint8_t statusBefore = 0;
        std::uint8_t secondBefore = 0;
        Picos began = 0;
        Picos duration = 0;
    };
    void beginUnderway(Underway::Kind kind, std::uint32_t start, std::uint32_t length);
    // The part of a cut operation that was done, bit by bit, in the array.
    void leaveProgramPartial(double done, std::uint64_t seed);
    void leaveErasePartial(double done, std::uint64_t seed);
    // Weak bits in a range are erased (gone) or programmed (solid where `program` has 0s).
    void settleWeakBits(std::uint32_t start, std::uint32_t length, const std::uint8_t* program);
    std::uint8_t weakRead(std::uint32_t address, std::uint8_t stored) const;

    using Sector = std::array<std::uint8_t, kSectorSize>;
    std::uint8_t* writableSector(std::uint32_t address);

    FlashFaults faults_;
    bool killDue_ = false;
    UniqueId uniqueId_{};
    FlashModel model_;
    std::vector<std::uint8_t> sfdp_;  // what 0x5A reads; past it the data line floats high
    Timing timing_;
    std::vector<std::unique_ptr<Sector>> sectors_;  // null: erased
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes_;
    void recordChange(std::uint32_t start, std::uint32_t length);
    bool dirty_ = false;
    bool statusDirty_ = false;
    FlashCounters counters_;
    Underway underway_;
    std::map<std::uint32_t, std::uint8_t> weak_;
    bool weakDirty_ = false;
    mutable std::uint64_t weakReads_ = 0;  // the stream weak bits read from

    std::uint8_t statusBits_ = 0;  // BP3-BP0, TB, SRWD
    std::uint8_t second_ = 0;      // as the model's factory value, where it has one
    Live live_;
};

}  // namespace vornasim
