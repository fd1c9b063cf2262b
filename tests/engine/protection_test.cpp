// Block protection as the parts' datasheets table it, and the refusal's edges:
// every level from the top and from the bottom, and an image just clear of the
// protected range, touching its first byte, starting at its last byte, and just
// past it. Then the part table's lookup.
#include <gtest/gtest.h>

#include "engine/program_sequence.h"

namespace {

const FlashPartInfo& micron() {
    return *partNamed("N25Q128A");
}

const FlashPartInfo& winbond() {
    return *partNamed("W25Q128JV");
}

// Protected 64 KiB sectors for BP3-BP0 = 0 .. 15, from the datasheet's table.
constexpr std::uint32_t kSectorsOfLevel[16] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256, 256, 256, 256};
constexpr std::uint8_t kTopBottom = 0x20;  // TB, status bit 5

// BP0 is status bit 2, BP1 bit 3, BP2 bit 4, BP3 bit 6.
std::uint8_t statusOfLevel(unsigned level) {
    return static_cast<std::uint8_t>(((level & 8) << 3) | ((level & 7) << 2));
}

struct Edge {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    bool erasesInto;
};

// The edges of a range that exist on a 16 MiB flash.
std::vector<Edge> edgesOf(std::uint32_t first, std::uint32_t size) {
    const std::uint32_t last = first + size - 1;
    std::vector<Edge> edges;
    if (first > 0) {
        edges.push_back({"ending right before it", 0, first, false});
        edges.push_back({"touching its first byte", 0, first + 1, true});
        edges.push_back({"one sector touching its first byte", first - kSectorSize, kSectorSize + 1, true});
    }
    edges.push_back({"starting at its last byte", last, 1, true});
    edges.push_back({"inside its last sector", last + 1 - kSectorSize, kSectorSize, true});
    if (last + 1 < kFlashSize) {
        edges.push_back({"starting right after it", last + 1, kFlashSize - last - 1, false});
        edges.push_back({"one byte starting right after it", last + 1, 1, false});
    }
    return edges;
}

TEST(Protection, EveryLevelFromTheTopAndFromTheBottom) {
    for (unsigned level = 0; level < 16; ++level) {
        for (const bool fromBottom : {false, true}) {
            const std::uint8_t status = static_cast<std::uint8_t>(statusOfLevel(level) | (fromBottom ? kTopBottom : 0));
            SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << unsigned{status});
            const std::uint32_t size = kSectorsOfLevel[level] * kSectorSize;
            const std::uint32_t first = fromBottom ? 0 : kFlashSize - size;
            const ProtectedRange range = micron().protectedRange(status);
            ASSERT_EQ(range.size, size);
            if (size == 0) {
                EXPECT_FALSE(erasesInto(range, 0, kFlashSize)) << "nothing is protected";
                continue;
            }
            ASSERT_EQ(range.first, first);
            for (const Edge& edge : edgesOf(first, size)) {
                EXPECT_EQ(erasesInto(range, edge.address, edge.length), edge.erasesInto)
                    << "an image " << edge.name << " (0x" << std::hex << edge.address << ", " << std::dec
                    << edge.length << " bytes)";
            }
        }
    }
}

TEST(Protection, WriteEnableBusyAndSrwdBitsProtectNothing) {
    for (const FlashPartInfo* part : {&micron(), &winbond()}) {
        const ProtectedRange range = part->protectedRange(0x83);  // SRWD, WEL, WIP
        EXPECT_EQ(range.size, 0u) << part->name;
        EXPECT_FALSE(erasesInto(range, 0, kFlashSize));
    }
}

// W25Q128JV, section 7.1.8 (CMP = 0): SEC, TB, BP2-BP0 -> the protected addresses.
struct WinbondRow {
    std::uint8_t sec, tb, bp;
    std::uint32_t first, size;
};
constexpr std::uint32_t KiB = 1024;
constexpr std::uint32_t MiB = 1024 * KiB;
const WinbondRow kWinbondTable[] = {
    {0, 0, 0, 0, 0},
    {0, 0, 1, 0xFC0000, 256 * KiB}, {0, 0, 2, 0xF80000, 512 * KiB}, {0, 0, 3, 0xF00000, 1 * MiB},
    {0, 0, 4, 0xE00000, 2 * MiB},   {0, 0, 5, 0xC00000, 4 * MiB},   {0, 0, 6, 0x800000, 8 * MiB},
    {0, 1, 1, 0, 256 * KiB}, {0, 1, 2, 0, 512 * KiB}, {0, 1, 3, 0, 1 * MiB},
    {0, 1, 4, 0, 2 * MiB},   {0, 1, 5, 0, 4 * MiB},   {0, 1, 6, 0, 8 * MiB},
    {0, 0, 7, 0, 16 * MiB}, {1, 1, 7, 0, 16 * MiB}, {1, 0, 0, 0, 0},
    {1, 0, 1, 0xFFF000, 4 * KiB}, {1, 0, 2, 0xFFE000, 8 * KiB}, {1, 0, 3, 0xFFC000, 16 * KiB},
    {1, 0, 4, 0xFF8000, 32 * KiB}, {1, 0, 5, 0xFF8000, 32 * KiB},
    {1, 1, 1, 0, 4 * KiB}, {1, 1, 2, 0, 8 * KiB}, {1, 1, 3, 0, 16 * KiB}, {1, 1, 4, 0, 32 * KiB}, {1, 1, 5, 0, 32 * KiB},
};

TEST(Protection, WinbondAsItsDatasheetTablesIt) {
    for (const WinbondRow& row : kWinbondTable) {
        const auto status = static_cast<std::uint8_t>(row.sec << 6 | row.tb << 5 | row.bp << 2);
        SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << unsigned{status});
        const ProtectedRange range = winbond().protectedRange(status);
        EXPECT_EQ(range.size, row.size);
        if (row.size == 0) continue;
        EXPECT_EQ(range.first, row.first);
        // A range below a sector still keeps its whole sector from being erased.
        EXPECT_TRUE(erasesInto(range, row.first / kSectorSize * kSectorSize, 1));
    }
}

TEST(Protection, WinbondsCmpProtectsTheRestInstead) {
    constexpr std::uint8_t kCmp = 0x40;  // status register 2, bit 6
    const struct {
        std::uint8_t status;
        std::uint32_t first, size;
    } cases[] = {
        {0x00, 0, 16 * MiB},                      // nothing, turned around: everything
        {0x1C, 0, 0},                             // everything: nothing
        {0x04, 0, 16 * MiB - 256 * KiB},          // upper 256 KiB: all below it
        {0x24, 256 * KiB, 16 * MiB - 256 * KiB},  // lower 256 KiB: all above it
        {0x44, 0, 16 * MiB - 4 * KiB},            // the top 4 KiB: all below it
    };
    for (const auto& c : cases) {
        const ProtectedRange range = winbond().protectedRange(c.status, kCmp);
        EXPECT_EQ(range.size, c.size) << std::hex << unsigned{c.status};
        if (c.size > 0) {
            EXPECT_EQ(range.first, c.first) << std::hex << unsigned{c.status};
        }
    }
}

// MX25L12835F, table 2: BP3-BP0 -> protected 64 KiB blocks, from the top with the
// configuration register's TB clear, from the bottom with it set.
TEST(Protection, MacronixAsItsDatasheetTablesIt) {
    const FlashPartInfo& macronix = *partNamed("MX25L12835F");
    constexpr std::uint8_t kTopBottom = 0x08;  // configuration register, bit 3
    constexpr std::uint32_t kBlocks[16] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256, 256, 256, 256};
    for (unsigned level = 0; level < 16; ++level) {
        for (const bool fromBottom : {false, true}) {
            const auto status = static_cast<std::uint8_t>(level << 2);
            const ProtectedRange range = macronix.protectedRange(status, fromBottom ? kTopBottom : 0);
            const std::uint32_t size = kBlocks[level] * kSectorSize;
            EXPECT_EQ(range.size, size) << level;
            if (size > 0) {
                EXPECT_EQ(range.first, fromBottom ? 0 : kFlashSize - size) << level;
            }
        }
    }
    EXPECT_EQ(macronix.protectedRange(0x40).size, 0u) << "QE (bit 6) protects nothing";
    EXPECT_EQ(macronix.secondRegisterCode(), 0x15) << "0x35 would put it in QPI mode";
}

// S25FL128S, 001-98283: BP2-BP0 -> 0, 1/64 .. 1/2 of the flash, all; from the top with
// the configuration register's TBPROT clear, from the bottom with it set. The error
// flags (status bits 6 and 5) protect nothing.
TEST(Protection, InfineonAsItsDatasheetTablesIt) {
    const FlashPartInfo& infineon = *partNamed("S25FL128S");
    constexpr std::uint8_t kTbprot = 0x20;  // configuration register, bit 5
    constexpr std::uint32_t kBlocksOf256KiB[8] = {0, 1, 2, 4, 8, 16, 32, 64};
    for (unsigned level = 0; level < 8; ++level) {
        for (const bool fromBottom : {false, true}) {
            const ProtectedRange range =
                infineon.protectedRange(static_cast<std::uint8_t>(level << 2), fromBottom ? kTbprot : 0);
            const std::uint32_t size = kBlocksOf256KiB[level] * 256 * KiB;
            EXPECT_EQ(range.size, size) << level;
            if (size > 0) {
                EXPECT_EQ(range.first, fromBottom ? 0 : kFlashSize - size) << level;
            }
        }
    }
    EXPECT_EQ(infineon.protectedRange(0x60).size, 0u) << "P_ERR and E_ERR protect nothing";
    EXPECT_EQ(infineon.secondRegisterCode(), 0x35) << "its configuration register";
    EXPECT_EQ(infineon.errorBits, 0x60);
}

// The MT25QL256 has twice the sectors: level 9 protects half of it, 10 and above all,
// and it is reached with four address bytes.
TEST(Protection, TheLargerMicronPartCountsOneLevelFurther) {
    const FlashPartInfo& large = *partNamed("MT25QL256");
    EXPECT_EQ(large.size, 2 * kFlashSize);
    EXPECT_EQ(large.protectedRange(statusOfLevel(9)).size, kFlashSize);
    EXPECT_EQ(large.protectedRange(statusOfLevel(9)).first, kFlashSize);
    for (unsigned level = 10; level < 16; ++level) EXPECT_EQ(large.protectedRange(statusOfLevel(level)).size, 2 * kFlashSize);
    EXPECT_EQ(large.addressBytes, 4);
}

// W25Q256JV: BP3-BP0 (bits 5-2) -> 2^(n-1) blocks of 64 KiB, all from level 10; from
// the top, from the bottom with TB (bit 6); CMP (status register 2, bit 6) the rest.
TEST(Protection, TheLargerWinbondPartAsItsDatasheetTablesIt) {
    const FlashPartInfo& large = *partNamed("W25Q256JV");
    constexpr std::uint8_t kTopBottom = 0x40;
    constexpr std::uint8_t kCmp = 0x40;
    for (unsigned level = 0; level < 16; ++level) {
        for (const bool fromBottom : {false, true}) {
            const auto status = static_cast<std::uint8_t>(level << 2 | (fromBottom ? kTopBottom : 0));
            const std::uint32_t size = level == 0 ? 0 : std::min<std::uint32_t>(kSectorSize << (level - 1), 2 * kFlashSize);
            const ProtectedRange range = large.protectedRange(status);
            EXPECT_EQ(range.size, size) << level;
            if (size > 0) EXPECT_EQ(range.first, fromBottom ? 0 : 2 * kFlashSize - size) << level;
            const ProtectedRange rest = large.protectedRange(status, kCmp);
            EXPECT_EQ(rest.size, 2 * kFlashSize - size) << level;
            if (rest.size > 0 && size > 0) EXPECT_EQ(rest.first, fromBottom ? size : 0) << level;
        }
    }
    EXPECT_EQ(large.protectedRange(0x3C).size, 2 * kFlashSize) << "protectAll";
    EXPECT_EQ(large.protectAll, 0x3C);
    EXPECT_EQ(large.addressBytes, 4);
    EXPECT_EQ(large.secondRegisterCode(), 0x35);
}

TEST(Parts, TheIdentificationNamesThePart) {
    const struct {
        std::vector<std::uint8_t> id;
        const char* name;  // null: not in the table
    } cases[] = {
        {{0x20, 0xBA, 0x18, 0x10, 0x00, 0x00}, "N25Q128A"},
        {{0x20, 0xBA, 0x18, 0x10, 0x40, 0x00}, "MT25QL128"},
        {{0x20, 0xBA, 0x18, 0x10, 0x44, 0x00}, "MT25QL128"},  // only bit 6 tells the generation
        {{0xEF, 0x40, 0x18}, "W25Q128JV"},
        {{0xEF, 0x70, 0x18}, "W25Q128JV-M"},
        {{0x20, 0xBA, 0x19, 0x10, 0x40, 0x00}, "MT25QL256"},
        {{0xEF, 0x40, 0x19}, "W25Q256JV"},
        {{0x20, 0xBA, 0x19, 0x10, 0x00, 0x00}, nullptr},  // the N25Q256A: its own commands and times
        {{0xC2, 0x20, 0x18}, "MX25L12835F"},
        {{0x01, 0x20, 0x18, 0x4D, 0x01, 0x80}, "S25FL128S"},
        {{0x01, 0x20, 0x18, 0x4D, 0x00, 0x80}, "S25FL128S-256K"},  // the S25FL128S of 256 KiB sectors
        {{0x01, 0x20, 0x18, 0x4D, 0x02, 0x80}, nullptr},  // neither model
        {{0x01, 0x20, 0x18}, nullptr},                    // too short to tell
        {{0xFF, 0xFF, 0xFF}, nullptr},
        {{0x20, 0xBA}, nullptr},  // too short to tell
    };
    for (const auto& c : cases) {
        const FlashPartInfo* part = findPart(c.id.data(), c.id.size());
        if (c.name == nullptr) {
            EXPECT_EQ(part, nullptr);
        } else {
            ASSERT_NE(part, nullptr) << c.name;
            EXPECT_STREQ(part->name, c.name);
        }
    }
    EXPECT_EQ(partNamed("w25q128jv"), &winbond()) << "names are matched without case";
    EXPECT_EQ(partNamed("W25Q256"), nullptr);
    EXPECT_TRUE(jedecIdInTable(std::vector<std::uint8_t>{0x01, 0x20, 0x18}.data()));
    EXPECT_FALSE(jedecIdInTable(std::vector<std::uint8_t>{0x01, 0x20, 0x19}.data()));
}

}  // namespace
