// Configuration streams found in an image's bytes: what each asks of the FPGA, and
// why the FPGA could not follow one.
#include <gtest/gtest.h>

#include "engine/bitstream.h"
#include "tests/engine/image_files.h"

namespace {

using image_files::Bytes;
using image_files::configurationStream;
using image_files::Design;

std::vector<Bitstream> streamsIn(const Bytes& bytes) { return findBitstreams(bytes.data(), bytes.size()); }

Design design(int width, bool addresses32 = false) {
    Design d;
    d.width = width;
    d.addresses32 = addresses32;
    return d;
}

TEST(Bitstreams, WhatEachAsksOfTheFpga) {
    Design golden;
    golden.jumpTo = 0x800000;
    golden.watchdog = true;
    Design other;
    other.idcode = 0x03631093;  // an Artix-7's
    Design x4ThenX1 = design(4);
    x4ThenX1.bspiAgain = 0x00B;
    Design reserved;
    reserved.bspi = 0x30B;
    struct Case {
        const char* name;
        Design design;
        int width;
        std::uint8_t readCode;
        bool addresses32;
        const char* described;
        bool onFourLines = false;  // some read on the way is x4
    };
    const Case cases[] = {
        {"x1", Design(), 1, 0x0B, false, "XC7K325T, x1 (0x0b)"},
        {"x2", design(2), 2, 0x3B, false, "XC7K325T, x2 (0x3b)"},
        {"x4", design(4), 4, 0x6B, false, "XC7K325T, x4 (0x6b)", true},
        {"x4, 32-bit", design(4, true), 4, 0x6C, true, "XC7K325T, x4 (0x6c), 32-bit addresses", true},
        {"x1, 32-bit", design(1, true), 1, 0x0C, true, "XC7K325T, x1 (0x0c), 32-bit addresses"},
        {"x4, then x1", x4ThenX1, 1, 0x0B, false, "XC7K325T, x1 (0x0b)", true},
        {"BSPI's reserved width", reserved, 0, 0x0B, false, "XC7K325T, BSPI's reserved width (0x0b)"},
        {"golden", golden, 1, 0x0B, false, "XC7K325T, x1 (0x0b); jumps to 0x800000"},
        {"another device", other, 1, 0x0B, false, "IDCODE 0x03631093, not a Kintex-7, x1 (0x0b)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = configurationStream(c.design);
        const auto streams = streamsIn(bytes);
        ASSERT_EQ(streams.size(), 1u);
        const Bitstream& s = streams[0];
        EXPECT_EQ(s.problem, "");
        EXPECT_TRUE(s.complete);
        EXPECT_EQ(s.start, 0u);
        EXPECT_EQ(s.end, bytes.size() - 16 * 4) << "up to DESYNC, the NOOPs after it left out";
        EXPECT_EQ(s.width, c.width);
        EXPECT_EQ(s.readCode, c.readCode);
        EXPECT_EQ(s.addresses32, c.addresses32);
        EXPECT_EQ(s.idcode, c.design.idcode);
        EXPECT_EQ(s.jumpTo, c.design.jumpTo);
        EXPECT_EQ(s.watchdog, c.design.watchdog);
        EXPECT_EQ(describeBitstream(s), c.described);
        EXPECT_EQ(s.readsOnFourLines(), c.onFourLines);
    }
}

// Once START has come, DONE follows: what comes after it, DESYNC or not, changes nothing.
TEST(Bitstreams, AStreamThatReachesStartIsComplete) {
    Design startOnly;
    startOnly.endsAtStart = true;
    Bytes readAfter = configurationStream(startOnly);
    image_files::putWord(readAfter, 0x28008001);  // a read packet, which the FPGA cannot follow
    for (const Bytes& bytes : {configurationStream(startOnly), readAfter}) {
        const auto streams = streamsIn(bytes);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_TRUE(streams[0].complete);
        EXPECT_FALSE(streams[0].cutOff);
        EXPECT_EQ(streams[0].problem, "");
    }
}

TEST(Bitstreams, StreamsTheFpgaCannotFollow) {
    Design cut;
    cut.cut = true;
    Bytes brokenOff = configurationStream(Design());
    brokenOff.resize(brokenOff.size() / 2);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* problem;
    };
    const Case cases[] = {
        {"cut after its data", configurationStream(cut), "it ends without a START command"},
        {"broken off in its data", brokenOff, "it breaks off inside a packet"},
        {"data where packets belong", image_files::syncedData(Bytes(64, 0x3C)),
         "the FPGA cannot follow the word 0x3c3c3c3c at offset 0x000034"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto streams = streamsIn(c.bytes);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_FALSE(streams[0].complete);
        EXPECT_EQ(streams[0].problem, c.problem);
    }
}

TEST(Bitstreams, AGoldenImageAndItsUpdateAreTwo) {
    Design golden;
    golden.jumpTo = 0x10000;
    Bytes bytes = configurationStream(golden);
    bytes.resize(0x10000, 0xFF);
    const Bytes update = configurationStream(design(4));
    bytes.insert(bytes.end(), update.begin(), update.end());
    const auto streams = streamsIn(bytes);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].jumpTo, 0x10000u);
    EXPECT_EQ(streams[1].start, 0x10000u) << "its lead-in, not the erased bytes before it";
    EXPECT_EQ(streams[1].width, 4);
}

TEST(Bitstreams, ASyncWordInDataAloneIsNoStream) {
    const Bytes bytes = {0x12, 0x34, 0x56, 0x78, 0xAA, 0x99, 0x55, 0x66, 0x20, 0x00, 0x00, 0x00};
    EXPECT_TRUE(streamsIn(bytes).empty());
    EXPECT_EQ(kintex7Named(0x13651093), std::string("XC7K325T")) << "the revision does not count";
    EXPECT_EQ(kintex7Named(0x03631093), nullptr);
}

}  // namespace
