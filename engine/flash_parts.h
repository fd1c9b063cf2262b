// The SPI NOR flashes a module may carry, by what they answer to 0x9F, with the
// facts a run needs from their datasheets: size, erase and page sizes, typical and
// maximum times, and how the status register's block-protect bits map to a range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How a part's block-protect bits map to the protected range.
enum class ProtectionScheme {
    // Micron N25Q and MT25Q: BP3 at bit 6, BP2-BP0 at bits 4-2, TB at bit 5. Level n > 0
    // protects 2^(n-1) sectors of 64 KiB from the top (from the bottom with TB), all of
    // the flash once that reaches its size.
    Micron,
    // Winbond W25Q-JV: BP2-BP0 at bits 4-2, TB at bit 5, SEC at bit 6 of status register
    // 1, CMP at bit 6 of status register 2 (0x35). With CMP = 0 and SEC = 0 level n of
    // 1-6 protects 2^(n-1) blocks of 256 KiB from the top (bottom with TB), 7
    // everything; with SEC = 1 levels 1-3 protect 4, 8 and 16 KiB and 4-5 32 KiB of the
    // top (bottom) block. CMP = 1 protects the rest of the flash instead.
    Winbond,
    // Macronix MX25L: BP3-BP0 at bits 5-2; TB at bit 3 of the configuration register
    // (0x15). Level n of 1-8 protects 2^(n-1) blocks of 64 KiB from the top (bottom
    // with TB), 9-15 all of the flash.
    Macronix,
    // Infineon (Spansion) S25FL-S: BP2-BP0 at bits 4-2; TBPROT at bit 5 of the
    // configuration register (0x35), which is one-time programmable and never written.
    // Level n of 1-6 protects 2^(n-1) blocks of 256 KiB from the top (bottom with
    // TBPROT), 7 everything. Bits 6 and 5 of the status register are the program and
    // erase error flags, not protection.
    Spansion,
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
    // Parts with one JEDEC ID are told apart by the fifth byte of the identification:
    // it must have `extendedValue` in the bits of `extendedMask` (0: any).
    std::uint8_t extendedMask = 0;
    std::uint8_t extendedValue = 0;
    // Past 16 MiB, four address bytes and the commands that take them; the erase's
    // is sectorEraseCode.
    int addressBytes = 3;
    std::uint8_t readCode = 0x03;
    std::uint8_t pageProgramCode = 0x02;

    // The second register the scheme needs, read with this code (0: none): Winbond's
    // status register 2, Macronix's configuration register. The same code means
    // something else on another maker's part (0x35 puts a Macronix in QPI mode).
    std::uint8_t secondRegisterCode() const;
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
// The slowest operation of any part of the table: its whole-chip erase.
Milliseconds longestOperation();
