// The SPI NOR flashes a module may carry, by what they answer to 0x9F, with the
// facts a run needs from their datasheets: size, erase and page sizes, typical and
// maximum times, and how the status register's block-protect bits map to a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whose block protection a part has; ProtectionLayout says where its bits live.
enum class ProtectionScheme {
    Micron,    // N25Q, MT25Q
    Winbond,   // W25Q-JV of 16 MiB
    WinbondLarge,  // W25Q256JV: BP3-BP0, TB at bit 6, 64 KiB blocks
    Macronix,  // MX25L
    Spansion,  // Infineon (Spansion) S25FL-S
    // A part the table does not have, programmed on its own SFDP description: its
    // block-protect bits are not known, so it is never taken to protect anything and
    // its registers are never written.
    Described,
};

// Where one of the bits a protection scheme reads lives.
struct RegisterBit {
    enum class In : std::uint8_t { Nowhere, Status, Second };
    In in = In::Nowhere;
    int bit = 0;
    // Whether it is set; a bit that lives nowhere never is.
    bool isSet(std::uint8_t status, std::uint8_t second) const;
};

// A scheme's block protection as data, from the protection tables of its datasheets.
// The bits of `levelBits`, lowest first, form a level. Level n > 0 protects 2^(n-1)
// blocks at one end of the flash (the top; the bottom with `topBottom` set), the whole
// flash from level `allFrom` on (0: once the blocks reach its size); with `sectorSteps`
// set, 2^(n-1) steps of `sectorStep` up to level `largestSectorLevel`. With
// `complement` set, the rest of the flash is protected instead.
struct ProtectionLayout {
    ProtectionScheme scheme = ProtectionScheme::Micron;
    std::uint8_t levelBits = 0;  // status register bits: BP0, BP1, ...
    RegisterBit topBottom;       // TB, or TBPROT
    RegisterBit sectorSteps;     // SEC
    RegisterBit complement;      // CMP
    std::uint32_t block = 0;     // what level 1 protects
    unsigned allFrom = 0;
    std::uint32_t sectorStep = 0;
    unsigned largestSectorLevel = 0;
    // The command reading the second register, 0 for none: Winbond's status register
    // 2, Macronix's and Infineon's configuration register. The same code means
    // something else on another maker's part (0x35 puts a Macronix in QPI mode).
    std::uint8_t secondRegisterCode = 0;
};

struct ProtectedRange {
    std::uint32_t first = 0;
    std::uint32_t size = 0;  // 0: nothing is protected
};

struct Milliseconds {
    double typical;
    double maximum;
};

struct FlashPartInfo {
    const char* name;
    const char* maker;
    std::uint8_t manufacturer;
    std::uint8_t memoryType;
    std::uint8_t capacity;
    std::uint32_t size;
    std::uint32_t sectorSize;  // erased by sectorEraseCode
    std::uint8_t sectorEraseCode;
    std::uint32_t pageSize;
    Milliseconds pageProgram;
    Milliseconds sectorErase;
    Milliseconds chipErase;
    Milliseconds writeStatus;
    ProtectionScheme protection;
    std::uint8_t protectionBits;  // the status bits the scheme uses
    std::uint8_t protectAll;      // those bits set so that the whole flash is protected
    // Status bits that flag a failed program or erase: while one is set the part stays
    // busy until its error flags are cleared (0x30). 0: the part has none there.
    std::uint8_t errorBits = 0;
    // Where the quad enable bit lives, which a read on four data lines needs; nowhere on
    // a part whose quad read always answers (Micron's).
    RegisterBit quadEnable;
    // A status write must bring the second register too: a one-byte write clears the
    // part's quad bit (Infineon's QUAD).
    bool statusWriteCarriesSecond = false;
    // The part takes 4-byte reads (0x0C, 0x3C, 0x6C), as an FPGA's 32-bit read needs.
    bool fourByteReads = false;
    // A number the factory set, unique to each device, read with `uniqueIdCode` after
    // `uniqueIdDummyBytes` dummy bytes (no address): Winbond's Read Unique ID. 0: the
    // part has none its maker promises unique.
    std::uint8_t uniqueIdCode = 0;
    std::uint8_t uniqueIdDummyBytes = 0;
    std::uint8_t uniqueIdBytes = 0;
    // Parts with one JEDEC ID are told apart by the fifth byte of the identification:
    // it must have `extendedValue` in the bits of `extendedMask` (0: any).
    std::uint8_t extendedMask = 0;
    std::uint8_t extendedValue = 0;
    // Past 16 MiB, four address bytes and the commands that take them; the erase's
    // is sectorEraseCode.
    int addressBytes = 3;
    std::uint8_t readCode = 0x03;
    std::uint8_t pageProgramCode = 0x02;
    // For a Described part: the register its quad enable bit lives in besides the
    // status register, as its SFDP says (0: none).
    std::uint8_t describedSecondRegisterCode = 0;

    // Whether a Program run can write it: it erases in the 64 KiB sectors the runs erase
    // and compare in.
    bool programmable() const;
    // The code reading the second register the scheme needs (0: none).
    std::uint8_t secondRegisterCode() const;
    // The bit that turns the protected range around (Winbond's CMP), if the scheme has one.
    RegisterBit complementBit() const;
    // The range the status register, with the second register, protects.
    ProtectedRange protectedRange(std::uint8_t status, std::uint8_t second = 0) const;
    // The status register's protection bits in words, one line each.
    std::vector<std::string> describeProtectionBits(std::uint8_t status, std::uint8_t second = 0) const;
};

// The largest flash of the table: a run takes no image past it, whatever the module has.
constexpr std::uint32_t kLargestFlashSize = 32u << 20;
// Whole mebibytes, for messages.
constexpr std::uint32_t mebibytes(std::uint32_t bytes) { return bytes >> 20; }

// The bytes a probe reads: the JEDEC ID and what tells parts with one ID apart.
constexpr std::size_t kPartProbeBytes = 6;

// The part an identification names, or null for one the table does not have.
const FlashPartInfo* findPart(const std::uint8_t* id, std::size_t count);
// Whether some part of the table answers the first three bytes of `id`: then only the
// further bytes tell it apart, and a message shows them.
bool jedecIdInTable(const std::uint8_t* id);
// The part of that name (case does not matter), or null.
const FlashPartInfo* partNamed(const std::string& name);
// Every name in the table, for messages.
std::string partNames();
// The longest one page program, sector erase or status write of the part may take, in
// milliseconds; null: of any part of the table.
double slowestStep(const FlashPartInfo* part);
// The same for a whole-chip erase.
double slowestChipErase(const FlashPartInfo* part);
// The slowest operation of any part of the table: its whole-chip erase.
Milliseconds longestOperation();
