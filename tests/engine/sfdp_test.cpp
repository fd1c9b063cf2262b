// A flash's SFDP tables parsed: each value checked before it is believed, a row of
// the table held against them, and a part built from them only where the runs can use it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/flash_parts.h"
#include "engine/sfdp.h"

namespace {

using Dwords = std::vector<std::uint32_t>;

// A 16 MiB part of 3-byte addresses: 4 KiB (0x20) and 64 KiB (0xd8) erases, 256-byte
// pages, a typical page program of 8 x 64 us with a factor of 10, no quad enable bit.
Dwords basic16MiB() {
    Dwords d(16, 0);
    d[0] = 0xFF800000u | 0x20u << 8 | 0x4 | 0x1;
    d[1] = (16u << 20) * 8 - 1;
    d[7] = 0xD8u << 24 | 16u << 16 | 0x20u << 8 | 12u;
    d[9] = 0x2;  // erase factor 6
    d[10] = 0x4 | 8u << 4 | 7u << 8 | 1u << 13;
    return d;
}

// Past 16 MiB: 3- or 4-byte addresses, density 2^28 bits.
Dwords basic32MiB() {
    Dwords d = basic16MiB();
    d[0] |= 1u << 17;
    d[1] = 0x80000000u | 28;
    return d;
}

// 0x13, 0x12 and both erase types with four address bytes (0x21, 0xdc).
const Dwords kFourByteTable = {1u << 0 | 1u << 6 | 1u << 9 | 1u << 10, 0xFFFFDC21u};

std::vector<std::uint8_t> bytesOf(const Dwords& dwords) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t word : dwords) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return bytes;
}

sfdp::Tables tablesOf(const Dwords& basic, const std::optional<Dwords>& four = std::nullopt, std::uint8_t major = 1) {
    sfdp::Tables tables;
    tables.present = true;
    tables.headers = {'S', 'F', 'D', 'P', 6, major, 0, 0xFF};
    tables.tables.push_back({sfdp::kBasicTableId, 1, 6, 0x30, bytesOf(basic)});
    if (four) tables.tables.push_back({sfdp::kFourByteTableId, 1, 0, 0x70, bytesOf(*four)});
    return tables;
}

const std::uint8_t kId16MiB[] = {0xC8, 0x40, 0x18};
const std::uint8_t kId32MiB[] = {0xC8, 0x40, 0x19};

TEST(Sfdp, AWholeTableIsParsedIntoItsValues) {
    const sfdp::Description d = sfdp::parse(tablesOf(basic32MiB(), kFourByteTable), kId32MiB);
    EXPECT_TRUE(d.problems.empty()) << d.problems.front();
    EXPECT_EQ(d.size, 32u << 20);
    EXPECT_EQ(d.addressing, sfdp::Addressing::ThreeOrFour);
    ASSERT_EQ(d.erases.size(), 2u);
    EXPECT_EQ(d.erases[0].size, 4096u);
    EXPECT_EQ(d.erases[0].fourByteCode, 0x21);
    EXPECT_EQ(d.erases[1].size, 65536u);
    EXPECT_EQ(d.erases[1].code, 0xD8);
    EXPECT_EQ(d.erases[1].fourByteCode, 0xDC);
    EXPECT_EQ(d.pageSize, 256u);
    EXPECT_DOUBLE_EQ(d.pageProgramMs, 0.512);
    EXPECT_DOUBLE_EQ(d.programFactor, 10);
    EXPECT_DOUBLE_EQ(d.eraseFactor, 6);
    ASSERT_TRUE(d.quadEnableCode);
    EXPECT_EQ(*d.quadEnableCode, 0u);
    std::string why;
    const auto part = sfdp::partFrom(d, kId32MiB, why);
    ASSERT_TRUE(part) << why;
    EXPECT_EQ(part->addressBytes, 4);
    EXPECT_EQ(part->sectorEraseCode, 0xDC);
    EXPECT_EQ(part->readCode, 0x13);
    EXPECT_EQ(part->pageProgramCode, 0x12);
    EXPECT_DOUBLE_EQ(part->pageProgram.maximum, 5.12);
    EXPECT_EQ(part->protection, ProtectionScheme::Described);
}

TEST(Sfdp, EveryValueThatFailsItsCheckIsNamed) {
    struct Case {
        const char* name;
        Dwords basic;
        std::optional<Dwords> four;
        std::uint8_t major;
        const char* problem;
    };
    const auto with = [](Dwords d, std::size_t at, std::uint32_t value) {
        d[at] = value;
        return d;
    };
    const Dwords base = basic16MiB();
    const Case cases[] = {
        {"revision_2", base, std::nullopt, 2, "its SFDP revision is 2.6, not 1.x"},
        {"eight_dwords", Dwords(base.begin(), base.begin() + 8), std::nullopt, 1, "has 8 DWORDs, fewer than nine"},
        {"density_not_a_power", with(base, 1, 0x00BFFFFF), std::nullopt, 1, "is not a power of two of bytes"},
        {"density_of_the_id", with(base, 1, (8u << 20) * 8 - 1), std::nullopt, 1,
         "the density is 8 MiB, the ID's capacity code 0x18 says 16 MiB"},
        {"erase_of_2k", with(base, 7, 0xD8u << 24 | 16u << 16 | 0x20u << 8 | 11u), std::nullopt, 1,
         "erase type 1 erases 2^11 bytes, not 4 KiB to 256 KiB"},
        {"erase_of_512k", with(base, 7, 0xD8u << 24 | 19u << 16 | 0x20u << 8 | 12u), std::nullopt, 1,
         "erase type 2 erases 2^19 bytes"},
        {"erase_code_unknown", with(base, 7, 0x99u << 24 | 16u << 16 | 0x20u << 8 | 12u), std::nullopt, 1,
         "erase type 2 uses 0x99, not a known erase command"},
        {"no_erase", with(base, 7, 0), std::nullopt, 1, "no erase type is described"},
        {"page_of_128", with(base, 10, 7u << 4), std::nullopt, 1, "the page is 128 bytes, not 256 or 512"},
        {"addressing_reserved", with(base, 0, base[0] | 3u << 17), std::nullopt, 1, "a reserved value"},
        {"quad_reserved", with(base, 14, 7u << 20), std::nullopt, 1, "quad enable requirement (DWORD 15) is a reserved"},
        {"large_on_three_bytes", with(basic32MiB(), 0, base[0]), std::nullopt, 1, "it is 32 MiB but takes three address bytes only"},
        {"four_byte_table_short", base, Dwords{1}, 1, "shorter than two DWORDs"},
        {"four_byte_erase_unknown", base, Dwords{1u << 10, 0xFFFF99FFu}, 1,
         "the 4-byte erase of type 2 uses 0x99, not a known erase command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t* id = c.basic.size() > 1 && c.basic[1] == 0x80000000u + 28 ? kId32MiB : kId16MiB;
        const sfdp::Description d = sfdp::parse(tablesOf(c.basic, c.four, c.major), id);
        std::string all;
        for (const std::string& problem : d.problems) all += problem + "\n";
        EXPECT_NE(all.find(c.problem), std::string::npos) << all;
        std::string why;
        EXPECT_FALSE(sfdp::partFrom(d, id, why));
        EXPECT_NE(why.find("does not pass the checks"), std::string::npos) << why;
    }
}

TEST(Sfdp, ARowIsHeldAgainstTheDescriptionOnSizeEraseAndAddressing) {
    const FlashPartInfo& n25q = *partNamed("N25Q128A");
    const FlashPartInfo& mt25ql256 = *partNamed("MT25QL256");
    struct Case {
        const char* name;
        const FlashPartInfo& part;
        sfdp::Tables tables;
        const std::uint8_t* id;
        std::vector<std::string> lines;
    };
    const auto with = [](Dwords d, std::size_t at, std::uint32_t value) {
        d[at] = value;
        return d;
    };
    const Case cases[] = {
        {"agrees", n25q, tablesOf(basic16MiB()), kId16MiB, {}},
        {"agrees_past_16_mib", mt25ql256, tablesOf(basic32MiB(), kFourByteTable), kId32MiB, {}},
        {"another_size", n25q, tablesOf(basic32MiB(), kFourByteTable), kId32MiB,
         {"size: the table says 16 MiB, the flash says 32 MiB"}},
        {"its_sector_another_code", n25q, tablesOf(with(basic16MiB(), 7, 0x52u << 24 | 16u << 16 | 0x20u << 8 | 12u)),
         kId16MiB, {"sector erase: the table says 64 KiB (0xd8), the flash says 4 KiB (0x20), 64 KiB (0x52)"}},
        {"four_bytes_only", n25q, tablesOf(with(basic16MiB(), 0, basic16MiB()[0] | 2u << 17)), kId16MiB,
         {"addressing: the table says 3-byte addresses, the flash says 4-byte addresses only and gives no 4-byte "
          "instruction table"}},
        {"no_four_byte_table", mt25ql256, tablesOf(basic32MiB()), kId32MiB,
         {"sector erase: the table says 64 KiB (0xdc), the flash says 4 KiB (0x20), 64 KiB (0xd8)",
          "addressing: the table says 4-byte commands, the flash says 3- or 4-byte addresses and gives no 4-byte "
          "instruction table"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sfdp::disagreements(c.part, sfdp::parse(c.tables, c.id)), c.lines);
    }
    // A flash that gives no SFDP is not held against anything.
    EXPECT_TRUE(sfdp::disagreements(n25q, sfdp::parse(sfdp::Tables{}, kId16MiB)).empty());
}

TEST(Sfdp, APartIsBuiltOnlyWhereTheRunsCanUseIt) {
    struct Case {
        const char* name;
        sfdp::Tables tables;
        const std::uint8_t* id;
        const char* why;
    };
    const std::uint8_t id64MiB[] = {0x20, 0xBA, 0x20};  // Micron numbers 64 MiB 0x20
    Dwords large = basic32MiB();
    large[1] = 0x80000000u | 29;
    Dwords jesd216 = basic16MiB();
    jesd216.resize(9);
    Dwords only256 = basic16MiB();
    only256[7] = 0xD8u << 24 | 18u << 16 | 0x20u << 8 | 12u;
    const Case cases[] = {
        {"none", sfdp::Tables{}, kId16MiB, "it has no SFDP"},
        {"past_32_mib", tablesOf(large, kFourByteTable), id64MiB, "it is 64 MiB; this tool programs flashes of up to 32 MiB"},
        {"no_page_size", tablesOf(jesd216), kId16MiB, "gives no page size"},
        {"no_64k_erase", tablesOf(only256), kId16MiB, "it describes no 64 KiB erase (it describes 4 KiB (0x20), 256 KiB (0xd8))"},
        {"no_4_byte_erase", tablesOf(basic32MiB()), kId32MiB, "it describes no 64 KiB erase with four address bytes"},
        {"no_4_byte_program", tablesOf(basic32MiB(), Dwords{1u << 0 | 1u << 10, 0xFFFFDCFFu}), kId32MiB,
         "gives no 4-byte read (0x13) and page program (0x12)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_FALSE(sfdp::partFrom(sfdp::parse(c.tables, c.id), c.id, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

TEST(Sfdp, TheQuadEnableBitIsTakenFromTheDescriptionAndNeverCountedAsProtection) {
    struct Case {
        unsigned code;
        RegisterBit::In in;
        int bit;
        std::uint8_t secondRegister;
        std::uint8_t protectionBits;
    };
    const Case cases[] = {
        {0, RegisterBit::In::Nowhere, 0, 0x00, 0x7C}, {1, RegisterBit::In::Second, 1, 0x35, 0x7C},
        {2, RegisterBit::In::Status, 6, 0x00, 0x3C},  {3, RegisterBit::In::Second, 7, 0x3F, 0x7C},
        {4, RegisterBit::In::Second, 1, 0x35, 0x7C},  {5, RegisterBit::In::Second, 1, 0x35, 0x7C},
        {6, RegisterBit::In::Second, 1, 0x35, 0x7C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Dwords basic = basic16MiB();
        basic[14] = c.code << 20;
        std::string why;
        const auto part = sfdp::partFrom(sfdp::parse(tablesOf(basic), kId16MiB), kId16MiB, why);
        ASSERT_TRUE(part) << why;
        EXPECT_EQ(part->quadEnable.in, c.in);
        if (c.in != RegisterBit::In::Nowhere) EXPECT_EQ(part->quadEnable.bit, c.bit);
        EXPECT_EQ(part->secondRegisterCode(), c.secondRegister);
        EXPECT_EQ(part->protectionBits, c.protectionBits);
        EXPECT_EQ(part->protectedRange(0xFF, 0xFF).size, 0u);
    }
}

}  // namespace
