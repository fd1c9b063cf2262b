// What a flash says of itself: its Serial Flash Discoverable Parameters (JEDEC
// JESD216, read with 0x5A), the tables as read and the basic flash parameter table
// and the 4-byte address instruction table parsed, every value checked before any
// is believed; whether a row of the table agrees with them; a part built from them
// for a flash the table does not have.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/flash_part.h"
#include "engine/flash_parts.h"

namespace sfdp {

// One parameter table as its header points at it.
struct Table {
    std::uint16_t id = 0;  // MSB:LSB, 0xFF00 the basic flash parameter table
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;  // its DWORDs, as many as its header says (up to kLongestTable)
};

// The SFDP area as read: the header and the parameter headers, then each table.
struct Tables {
    bool present = false;  // the signature "SFDP" is there
    std::vector<std::uint8_t> headers;
    std::vector<Table> tables;
};

constexpr std::uint16_t kBasicTableId = 0xFF00;
constexpr std::uint16_t kFourByteTableId = 0xFF84;
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kMostHeaders = 16;       // read at most, of up to 256
constexpr std::size_t kLongestTable = 64 * 4;  // bytes of one table read at most

// Reads the header, the parameter headers (up to kMostHeaders) and each table they
// point at; a missing signature is no SFDP, a failed read is the read's status.
FT_STATUS read(FlashPart& flash, Tables& tables);

// How a part takes addresses (BFPT DWORD 1, bits 18-17).
enum class Addressing { ThreeOnly, ThreeOrFour, FourOnly, Reserved };

struct EraseType {
    unsigned type = 0;             // 1-4, as the table numbers them
    std::uint32_t size = 0;        // bytes
    std::uint8_t code = 0;         // with three address bytes
    std::uint8_t fourByteCode = 0;  // from the 4-byte table; 0: none given
    double typicalMs = 0;          // 0: not given
};

// The parsed description. `problems` lists every value that failed its check, in
// words; a description with problems is shown, never used to program.
struct Description {
    bool present = false;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned basicDwords = 0;
    std::uint64_t size = 0;  // bytes
    std::vector<EraseType> erases;
    std::uint32_t pageSize = 0;  // 0: not given (a JESD216 table of nine DWORDs)
    Addressing addressing = Addressing::ThreeOnly;
    bool fourByteTable = false;
    bool fourByteRead = false;     // 0x13
    bool fourByteProgram = false;  // 0x12
    std::optional<unsigned> quadEnableCode;  // BFPT DWORD 15 bits 22-20
    double pageProgramMs = 0;  // typical; 0 not given
    double programFactor = 0;  // maximum over typical
    double eraseFactor = 0;
    double chipEraseMs = 0;
    std::vector<std::string> problems;

    // The erase type of that size, or null.
    const EraseType* eraseOf(std::uint32_t bytes) const;
};

// Parses what was read; `id` (three bytes) for the check of the density against the
// ID's capacity code.
Description parse(const Tables& tables, const std::uint8_t* id);

// Where a row of the table and the flash's description differ on size, the sector
// erase or addressing, one line each with both values; empty when they agree.
std::vector<std::string> disagreements(const FlashPartInfo& part, const Description& description);

// A part built from a description with no problems, for a flash the table does not
// have: the 64 KiB erase the runs use, 256-byte page programs, the times given (the
// slowest of the table where none is), no block protection it may write. Null, with
// `why`, for one the runs cannot use.
std::optional<FlashPartInfo> partFrom(const Description& description, const std::uint8_t* id, std::string& why);

// The status bits an SFDP-only part's block protection may use: bits 6-2, less the
// quad enable bit where the description puts it in the status register.
std::uint8_t protectionBitsOf(const Description& description);

// The description in words, one line each.
std::vector<std::string> describe(const Description& description);
// The tables in hex, sixteen bytes a line, with their addresses.
std::vector<std::string> hexDump(const Tables& tables);

// What a quad enable code means, in words.
std::string quadEnableText(unsigned code);

}  // namespace sfdp
