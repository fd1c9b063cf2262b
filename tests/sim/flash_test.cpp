// The N25Q128 model behind the MPSSE pins: framing, the write-enable latch, the
// busy bit, programming, erasing, reading and protection.
#include <gtest/gtest.h>

#include "sim_client.h"

using namespace simtest;

namespace {

constexpr std::uint8_t kSendImmediate = 0x87;
const Bytes kSelect = {0x80, kPinsSelected, kPinDirections};
const Bytes kDeselect = {0x80, kPinsDeselected, kPinDirections};
const Bytes kIdAnswer = {0x20, 0xBA, 0x18};

TEST(simFlash, IdentifiesAsN25Q128) {
    useEnvironment();
    Channel channel;
    EXPECT_EQ(channel.command({kReadId}, 6), (Bytes{0x20, 0xBA, 0x18, 0x10, 0x00, 0x00}));
}

// A write enable only counts when the flash is selected, clocked, and chip select
// rises right after its eighth bit.
TEST(simFlash, WriteEnableNeedsExactChipSelectFraming) {
    Bytes eightSingleBits = kSelect;
    Bytes handClocked = kSelect;
    for (int bit = 7; bit >= 0; --bit) {
        const std::uint8_t level = (kWriteEnable >> bit) & 1;
        eightSingleBits.insert(eightSingleBits.end(), {0x13, 0x00, static_cast<std::uint8_t>(level << 7)});
        const std::uint8_t pins = static_cast<std::uint8_t>(0xF0 | (level << 1));
        handClocked.insert(handClocked.end(), {0x80, pins, kPinDirections, 0x80, static_cast<std::uint8_t>(pins | 1),
                                               kPinDirections, 0x80, pins, kPinDirections});
    }
    struct Case {
        const char* name;
        Bytes mpsse;
        bool latched;
    };
    const Case cases[] = {
        {"framed", concat({kSelect, {0x11, 0, 0, kWriteEnable}, kDeselect}), true},
        {"one bit-mode byte", concat({kSelect, {0x13, 7, kWriteEnable}, kDeselect}), true},
        {"eight single bits", concat({eightSingleBits, kDeselect}), true},
        {"clock pin moved by hand", concat({handClocked, kDeselect}), true},
        {"chip select high", {0x11, 0, 0, kWriteEnable}, false},
        {"chip select pin an input", concat({{0x80, kPinsSelected, 0x83, 0x11, 0, 0, kWriteEnable}, kDeselect}), false},
        {"clock pin an input", concat({{0x80, kPinsSelected, 0x8A, 0x11, 0, 0, kWriteEnable}, kDeselect}), false},
        {"one byte too many", concat({kSelect, {0x11, 1, 0, kWriteEnable, 0x00}, kDeselect}), false},
        {"two write enables", concat({kSelect, {0x11, 1, 0, kWriteEnable, kWriteEnable}, kDeselect}), false},
        {"three bits too many", concat({kSelect, {0x11, 0, 0, kWriteEnable, 0x13, 2, 0x00}, kDeselect}), false},
        {"loopback", concat({{0x84}, kSelect, {0x11, 0, 0, kWriteEnable}, kDeselect, {0x85}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment();
        Channel channel;
        channel.write(c.mpsse);
        EXPECT_EQ((channel.status() & kWel) != 0, c.latched);
    }
}

// Each case is a list of commands, each framed by chip select and followed by a
// wait while busy; then the status register and the byte at 0x100 are checked.
TEST(simFlash, WriteEnableLatchRules) {
    const Bytes program = concat({{kPageProgram}, addressBytes(0x100), {0x0F}});
    struct Case {
        const char* name;
        std::vector<Bytes> commands;
        std::uint8_t status;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {"program without write enable", {program}, 0x00, 0xFF},
        {"program after write enable", {{kWriteEnable}, program}, 0x00, 0x0F},
        {"write disable in between", {{kWriteEnable}, {kWriteDisable}, program}, 0x00, 0xFF},
        {"program without data", {{kWriteEnable}, concat({{kPageProgram}, addressBytes(0x100)})}, kWel, 0xFF},
        {"erase with two address bytes", {{kWriteEnable}, {kSectorErase, 0x00, 0x01}}, kWel, 0xFF},
        {"status write with two bytes", {{kWriteEnable}, {kWriteStatus, 0x1C, 0x00}}, kWel, 0xFF},
        {"status write with one byte", {{kWriteEnable}, {kWriteStatus, 0x1C}}, 0x1C, 0xFF},
        {"status write without write enable", {{kWriteStatus, 0x1C}}, 0x00, 0xFF},
        {"protected program keeps the latch",
         {{kWriteEnable}, {kWriteStatus, 0x24}, {kWriteEnable}, program},
         0x24 | kWel,
         0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment();
        Channel channel;
        for (const Bytes& command : c.commands) {
            channel.command(command);
            channel.waitReady();
        }
        EXPECT_EQ(channel.status(), c.status);
        EXPECT_EQ(channel.readFlash(0x100, 1), Bytes{c.byte});
    }
}

TEST(simFlash, BusyFlashAnswersOnlyStatusReads) {
    useEnvironment();
    Channel channel;
    channel.program(0x000100, {0x00});
    channel.writeEnable();
    channel.command(concat({{kSectorErase}, addressBytes(0x010000)}));
    EXPECT_EQ(channel.status(), kBusy | kWel);
    EXPECT_EQ(channel.command({kReadId}, 3), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(channel.readFlash(0x000100, 1), Bytes{0xFF});
    channel.writeEnable();
    EXPECT_GT(channel.waitReady(), 100);
    EXPECT_EQ(channel.status(), 0x00);
    EXPECT_EQ(channel.readFlash(0x000100, 1), Bytes{0x00});
}

// The busy bit stays set for the typical time from the chip-select rise.
// Each part's typical times, from its datasheet.
TEST(simFlash, BusyLastsThePartsTypicalTime) {
    struct Case {
        const char* part;
        const char* name;
        Bytes command;
        double seconds;
    };
    const Bytes pageProgram = concat({{kPageProgram}, addressBytes(0), {0x00}});
    const Bytes subsectorErase = concat({{kSubsectorErase}, addressBytes(0)});
    const Bytes sectorErase = concat({{kSectorErase}, addressBytes(0)});
    const Case cases[] = {
        {"N25Q128A", "page program", pageProgram, 0.5e-3},
        {"N25Q128A", "status write", {kWriteStatus, 0x00}, 1.3e-3},
        {"N25Q128A", "subsector erase", subsectorErase, 0.25},
        {"N25Q128A", "sector erase", sectorErase, 0.7},
        {"N25Q128A", "chip erase", {kBulkErase}, 170},
        {"W25Q128JV", "page program", pageProgram, 0.7e-3},
        {"W25Q128JV", "status write", {kWriteStatus, 0x00}, 10e-3},
        {"W25Q128JV", "subsector erase", subsectorErase, 45e-3},
        {"W25Q128JV", "sector erase", sectorErase, 0.15},
        {"W25Q128JV", "chip erase", {kBulkErase}, 40},
        {"MX25L12835F", "page program", pageProgram, 0.6e-3},
        {"MX25L12835F", "status write", {kWriteStatus, 0x00}, 40e-3},
        {"MX25L12835F", "subsector erase", subsectorErase, 43e-3},
        {"MX25L12835F", "sector erase", sectorErase, 0.34},
        {"MX25L12835F", "chip erase", {kBulkErase}, 72},
        {"MT25QL128", "page program", pageProgram, 0.12e-3},
        {"MT25QL128", "sector erase", sectorErase, 0.208},
        {"MT25QL128", "chip erase", {kBulkErase}, 40},
        {"S25FL128S", "page program", pageProgram, 0.256e-3},
        {"S25FL128S", "status write", {kWriteStatus, 0x00}, 0.2},
        {"S25FL128S", "parameter sector erase", subsectorErase, 0.256},
        {"S25FL128S", "sector erase", sectorErase, 0.256},
        {"S25FL128S", "chip erase", {kBulkErase}, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + c.name);
        useEnvironment({{"VORNA_SIM_FLASH_PART", c.part}});
        Channel channel;
        channel.writeEnable();
        channel.command(c.command);
        const double started = vornaSimVirtualSeconds();
        double lastBusyPoll = started;
        for (;;) {
            const double poll = vornaSimVirtualSeconds();
            if (!(channel.status() & kBusy)) break;
            lastBusyPoll = poll;
        }
        // A poll samples the status one transaction after it starts.
        EXPECT_LE(lastBusyPoll - started, c.seconds);
        EXPECT_GE(vornaSimVirtualSeconds() - started, c.seconds);
        EXPECT_LE(vornaSimVirtualSeconds() - started, c.seconds + 1e-3);
    }
}

TEST(simFlash, PageProgramWrapsInsideItsPage) {
    useEnvironment();
    Channel channel;
    Bytes data(32);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    channel.program(0x1F0, data);
    EXPECT_EQ(channel.readFlash(0x1F0, 16), Bytes(data.begin(), data.begin() + 16));
    EXPECT_EQ(channel.readFlash(0x100, 16), Bytes(data.begin() + 16, data.end()));
    EXPECT_EQ(channel.readFlash(0x110, 1), Bytes{0xFF});
    EXPECT_EQ(channel.readFlash(0x200, 1), Bytes{0xFF});
}

TEST(simFlash, PageProgramKeepsTheLast256Bytes) {
    useEnvironment();
    Channel channel;
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    channel.program(0x300, data);
    Bytes expected(256);
    for (std::size_t offset = 0; offset < 256; ++offset) expected[offset] = data[offset < 44 ? offset + 256 : offset];
    EXPECT_EQ(channel.readFlash(0x300, 256), expected);
}

TEST(simFlash, ProgrammingOnlyClearsBits) {
    useEnvironment();
    Channel channel;
    channel.program(0x40, {0xF0, 0xFF, 0x00});
    channel.program(0x40, {0x3C, 0x0F, 0xFF});
    EXPECT_EQ(channel.readFlash(0x40, 3), (Bytes{0x30, 0x0F, 0x00}));
}

TEST(simFlash, EraseSetsItsAreaToFF) {
    struct Case {
        const char* name;
        std::uint8_t opcode;
        std::uint32_t first;  // of the erased area
        std::uint32_t last;
    };
    const Case cases[] = {
        {"sector", kSectorErase, 0x120000, 0x12FFFF},
        {"subsector", kSubsectorErase, 0x123000, 0x123FFF},
        {"chip", kBulkErase, 0x000000, 0xFFFFFF},
        {"chip, other opcode", kBulkEraseAlt, 0x000000, 0xFFFFFF},
    };
    const std::uint32_t probes[] = {0x000000, 0x11FFFF, 0x120000, 0x122FFF, 0x123000,
                                    0x123FFF, 0x124000, 0x12FFFF, 0x130000, 0xFFFFFF};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment();
        Channel channel;
        for (std::uint32_t probe : probes) channel.program(probe, {0x00});
        channel.writeEnable();
        channel.command(c.opcode == kBulkErase || c.opcode == kBulkEraseAlt
                            ? Bytes{c.opcode}
                            : concat({{c.opcode}, addressBytes(0x123456)}));
        channel.waitReady();
        for (std::uint32_t probe : probes) {
            const bool erased = probe >= c.first && probe <= c.last;
            EXPECT_EQ(channel.readFlash(probe, 1), Bytes{erased ? std::uint8_t{0xFF} : std::uint8_t{0x00}})
                << "at " << probe;
        }
    }
}

TEST(simFlash, ReadsRunOnAndWrapToZero) {
    useEnvironment();
    Channel channel;
    channel.program(0xFFFFFE, {0x01, 0x02});
    channel.program(0x000000, {0x03, 0x04});
    EXPECT_EQ(channel.readFlash(0xFFFFFE, 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(channel.command(concat({{kFastRead}, addressBytes(0xFFFFFF), {0x00}}), 2), (Bytes{0x02, 0x03}));
}

TEST(simFlash, AddressesHaveThreeBytes) {
    useEnvironment();
    Channel channel;
    channel.program(0x000010, {0x00, 0xAA});  // as if 0x00 were a fourth address byte
    EXPECT_EQ(channel.readFlash(0x000010, 2), (Bytes{0x00, 0xAA}));
    EXPECT_EQ(channel.command({kRead, 0x00, 0x00, 0x10, 0x00}, 1), Bytes{0xAA});
}

// BP3..BP0 protect 2^(k-1) sectors from the top, or the bottom with TB; k >= 9 protects all.
TEST(simFlash, BlockProtectBitsGuardTheirSectors) {
    struct Case {
        const char* name;
        std::uint8_t status;
        std::uint32_t address;
        bool guarded;
    };
    const Case cases[] = {
        {"top sector", 0x04, 0xFF0000, true},    {"below the top sector", 0x04, 0xFE0000, false},
        {"four from the top", 0x0C, 0xFC0000, true}, {"fifth from the top", 0x0C, 0xFB0000, false},
        {"bottom sector", 0x24, 0x000000, true}, {"above the bottom sector", 0x24, 0x010000, false},
        {"upper half", 0x40, 0x800000, true},    {"lower half", 0x40, 0x7F0000, false},
        {"everything", 0x44, 0x000000, true},    {"everything from the bottom", 0x7C, 0xFF0000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment();
        Channel channel;
        channel.program(c.address, {0x00});
        channel.writeEnable();
        channel.command({kWriteStatus, c.status});
        channel.waitReady();
        channel.erase(kSectorErase, c.address);
        EXPECT_EQ(channel.status() & kWel, c.guarded ? kWel : 0);
        channel.program(c.address + 0x10, {0x00});
        EXPECT_EQ(channel.readFlash(c.address, 1), Bytes{c.guarded ? std::uint8_t{0x00} : std::uint8_t{0xFF}});
        EXPECT_EQ(channel.readFlash(c.address + 0x10, 1), Bytes{c.guarded ? std::uint8_t{0xFF} : std::uint8_t{0x00}});
    }
}

TEST(simFlash, ChipEraseDoesNothingWhileAnySectorIsProtected) {
    useEnvironment();
    Channel channel;
    channel.program(0x000000, {0x00});
    channel.writeEnable();
    channel.command({kWriteStatus, 0x04});
    channel.waitReady();
    channel.writeEnable();
    channel.command({kBulkErase});
    EXPECT_EQ(channel.status(), 0x04 | kWel);
    EXPECT_EQ(channel.readFlash(0, 1), Bytes{0x00});
}

// Infineon's S25FL128S flags what it refuses in its status register (P_ERR bit 6,
// E_ERR bit 5) and stays busy, its write enable latch set, answering nothing but
// status reads and the clear (0x30), after which the latch stays until 0x04.
TEST(simFlash, AnInfineonPartHoldsItsErrorsUntilCleared) {
    constexpr std::uint8_t kClearStatus = 0x30;
    constexpr std::uint8_t kWriteDisable = 0x04;
    constexpr std::uint8_t kProgramError = 0x40;
    constexpr std::uint8_t kEraseError = 0x20;
    struct Case {
        const char* name;
        std::uint8_t protection;  // BP2-BP0
        Bytes command;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"program into the top 256 KiB", 0x04, concat({{kPageProgram}, addressBytes(0xFFFF00), {0x00}}), kProgramError},
        {"erase of the top sector", 0x04, concat({{kSectorErase}, addressBytes(0xFF0000)}), kEraseError},
        {"4 KiB erase above the parameter sectors", 0x00, concat({{kSubsectorErase}, addressBytes(0x020000)}),
         kEraseError},
        {"chip erase with a block protected", 0x04, {kBulkErase}, kEraseError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment({{"VORNA_SIM_FLASH_PART", "S25FL128S"}});
        Channel channel;
        channel.writeEnable();
        channel.command({kWriteStatus, c.protection});
        channel.waitReady();
        channel.writeEnable();
        channel.command(c.command);
        EXPECT_EQ(channel.status(), c.protection | c.error | kWel | kBusy);
        channel.command({kWriteDisable});
        EXPECT_EQ(channel.status(), c.protection | c.error | kWel | kBusy) << "a busy part takes no write disable";
        channel.command({kClearStatus});
        EXPECT_EQ(channel.status(), c.protection | kWel);
        channel.command({kWriteDisable});
        EXPECT_EQ(channel.status(), c.protection);
        EXPECT_EQ(channel.readFlash(0xFFFF00, 1), Bytes{0xFF});
    }
}

// What a status write does to each maker's second register, quad enable (QE) above
// all: a Winbond keeps status register 2 through a one-byte 0x01 and writes it with two
// bytes or 0x31; a Macronix keeps QE in its status register and sets its one-time TB
// only; an Infineon clears QUAD on a one-byte write and keeps its one-time bits set.
TEST(simFlash, StatusWritesReachEachPartsSecondRegisterAsItsDatasheetSays) {
    constexpr std::uint8_t kReadStatus2 = 0x35;
    constexpr std::uint8_t kReadConfiguration = 0x15;
    constexpr std::uint8_t kWriteStatus2 = 0x31;
    struct Case {
        const char* name;
        const char* part;
        std::vector<Bytes> writes;
        std::uint8_t status;
        std::uint8_t second;
    };
    const Case cases[] = {
        {"Winbond, one byte", "W25Q128JV", {{kWriteStatus, 0x1C}}, 0x1C, 0x02},
        {"Winbond, two bytes", "W25Q128JV", {{kWriteStatus, 0x04, 0x40}}, 0x04, 0x40},
        {"Winbond, 0x31", "W25Q128JV", {{kWriteStatus2, 0x00}}, 0x00, 0x00},
        {"Winbond, three bytes are not a write", "W25Q128JV", {{kWriteStatus, 0x1C, 0x00, 0x00}}, 0x00, 0x02},
        {"Macronix, QE in the status register", "MX25L12835F", {{kWriteStatus, 0x40}}, 0x40, 0x00},
        {"Macronix, TB set once", "MX25L12835F", {{kWriteStatus, 0x00, 0x08}, {kWriteStatus, 0x00, 0x00}}, 0x00,
         0x08},
        {"Infineon, QUAD by two bytes", "S25FL128S", {{kWriteStatus, 0x00, 0x02}}, 0x00, 0x02},
        {"Infineon, QUAD lost to one byte", "S25FL128S", {{kWriteStatus, 0x00, 0x02}, {kWriteStatus, 0x1C}}, 0x1C,
         0x00},
        {"Infineon, TBPROT set once", "S25FL128S", {{kWriteStatus, 0x00, 0x22}, {kWriteStatus, 0x00, 0x00}}, 0x00,
         0x20},
        {"Micron, two bytes are not a write", "N25Q128A", {{kWriteStatus, 0x1C, 0x00}}, 0x00, 0x00},
        {"Micron has no 0x31", "N25Q128A", {{kWriteStatus2, 0x1C}}, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment({{"VORNA_SIM_FLASH_PART", c.part}});
        Channel channel;
        for (const Bytes& write : c.writes) {
            channel.writeEnable();
            channel.command(write);
            channel.waitReady();
        }
        EXPECT_EQ(channel.status() & ~kWel, c.status);
        const std::uint8_t secondCode = std::string(c.part) == "MX25L12835F" ? kReadConfiguration : kReadStatus2;
        const std::uint8_t noRegister = 0xFF;  // a Micron part leaves the line floating
        EXPECT_EQ(channel.command({secondCode}, 1), Bytes{std::string(c.part) == "N25Q128A" ? noRegister : c.second});
    }
}

// The second register lives with the status bits in flash<i>.status, so a later
// process finds QE as it was left.
TEST(simFlash, TheSecondRegisterOutlivesTheProcess) {
    FlashFolder folder;
    useEnvironment({{"VORNA_SIM_FLASH_PART", "W25Q128JV"}, {"VORNA_SIM_FLASH_DIR", folder.path}});
    {
        Channel channel;
        channel.writeEnable();
        channel.command({0x31, 0x40});
        channel.waitReady();
    }
    EXPECT_EQ(readLines(folder.path + "/flash0.status"), std::vector<std::string>{"0x00 0x40"});
    useEnvironment({{"VORNA_SIM_FLASH_PART", "W25Q128JV"}, {"VORNA_SIM_FLASH_DIR", folder.path}});
    Channel channel;
    EXPECT_EQ(channel.command({0x35}, 1), Bytes{0x40});
}

// Read identification with other shifting commands. In SPI mode 0 only data out on
// the falling edge and data in on the rising edge are right: data out on the rising
// edge reaches the flash one bit late, data in on the falling edge is one bit early,
// LSB-first bytes arrive reversed.
TEST(simFlash, OnlyTheRightEdgesTalkToTheFlash) {
    struct Case {
        const char* name;
        Bytes mpsse;  // between chip select low and high
        Bytes answer;
    };
    const Case cases[] = {
        {"bytes out falling, in rising", {0x11, 0, 0, 0x9F, 0x20, 2, 0}, kIdAnswer},
        {"bits out falling, in rising", {0x13, 7, 0x9F, 0x22, 7, 0x22, 7, 0x22, 7}, kIdAnswer},
        {"opcode in two halves", {0x13, 3, 0x90, 0x13, 3, 0xF0, 0x20, 2, 0}, kIdAnswer},
        {"bytes both ways", {0x31, 3, 0, 0x9F, 0, 0, 0}, {0xFF, 0x20, 0xBA, 0x18}},
        {"bits both ways", {0x33, 7, 0x9F, 0x33, 7, 0, 0x33, 7, 0, 0x33, 7, 0}, {0xFF, 0x20, 0xBA, 0x18}},
        {"in on falling edge", {0x11, 0, 0, 0x9F, 0x24, 2, 0}, {0x41, 0x74, 0x30}},
        {"out on rising edge", {0x10, 0, 0, 0x9F, 0x20, 2, 0}, {0xFF, 0xFF, 0xFF}},
        {"LSB first out", {0x19, 0, 0, 0x9F, 0x20, 2, 0}, {0xFF, 0xFF, 0xFF}},
        {"LSB first in", {0x11, 0, 0, 0x9F, 0x28, 2, 0}, {0x04, 0x5D, 0x18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useEnvironment();
        Channel channel;
        channel.write(concat({kSelect, c.mpsse, {kSendImmediate}, kDeselect}));
        EXPECT_EQ(channel.read(c.answer.size()), c.answer);
    }
}

TEST(simFlash, ClockIdlingHighWorksInMode3) {
    useEnvironment();
    Channel channel;
    channel.write({0x80, kPinsDeselected | 1, kPinDirections, 0x80, kPinsSelected | 1, kPinDirections, 0x11, 0, 0,
                   0x9F, 0x20, 2, 0, kSendImmediate, 0x80, kPinsDeselected | 1, kPinDirections});
    EXPECT_EQ(channel.read(3), kIdAnswer);
}

}  // namespace
