// The module's Kintex-7 configuring from the flash when the control line lets go of
// it: what flash<i>.boot says for small crafted bitstreams, each laid out as Vivado
// lays one out, on each part and each FPGA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim_client.h"
#include "tests/engine/image_files.h"

using namespace simtest;

namespace {

using image_files::Design;

constexpr std::uint32_t kUpdate = 0x800000;  // where a golden image's jump goes
constexpr std::uint8_t kControlLow = 0x7A;   // chip select high, the control line low

// The flash's bytes: each piece at its address, the rest erased.
Bytes flashWith(const std::vector<std::pair<std::uint32_t, Bytes>>& pieces) {
    std::uint32_t end = 0;
    for (const auto& [address, bytes] : pieces) end = std::max<std::uint32_t>(end, address + bytes.size());
    Bytes flash(end, 0xFF);
    for (const auto& [address, bytes] : pieces) std::copy(bytes.begin(), bytes.end(), flash.begin() + address);
    return flash;
}

Design multiboot() { return image_files::goldenJumpingTo(kUpdate); }

Design withWidth(int width, bool addresses32 = false) {
    Design design;
    design.width = width;
    design.addresses32 = addresses32;
    return design;
}

Design withIdcode(std::uint32_t idcode) {
    Design design;
    design.idcode = idcode;
    return design;
}

Design withBspi(std::uint32_t bspi) {
    Design design;
    design.bspi = bspi;
    return design;
}

Design startOnly() {
    Design design;
    design.endsAtStart = true;
    return design;
}

Design cutShort() {
    Design design;
    design.cut = true;
    return design;
}

// flash0.boot once the control line, held high, falls.
std::string bootAfterRelease(const Bytes& flash, const std::string& status, const std::string& part,
                             const std::string& fpga) {
    FlashFolder folder;
    {
        std::ofstream file(folder.path + "/flash0.bin", std::ios::binary);
        file.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    }
    if (!status.empty()) std::ofstream(folder.path + "/flash0.status") << status << "\n";
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder.path}, {"VORNA_SIM_FLASH_PART", part}, {"VORNA_SIM_FPGA", fpga}});
    {
        Channel channel;  // its pins hold the control line high
        std::filesystem::remove(folder.path + "/flash0.boot");
        channel.write({0x80, kControlLow, kPinDirections});
    }
    const auto lines = readLines(folder.path + "/flash0.boot");
    return lines.size() == 1 ? lines[0] : "no single line in flash0.boot";
}

std::string doneLine(std::uint32_t from, const char* idcode, int width, bool fallback) {
    return "{\"done\":true,\"from\":" + std::to_string(from) + ",\"idcode\":\"" + idcode +
           "\",\"width\":" + std::to_string(width) + ",\"fallback\":" + (fallback ? "true" : "false") +
           ",\"reason\":\"\"}";
}

TEST(simFpga, ConfiguresFromTheFlashAsTheSiliconDoes) {
    using image_files::configurationStream;
    const Bytes x1 = configurationStream(Design());
    const Bytes x4 = configurationStream(withWidth(4));
    const std::string k325t = doneLine(0, "0x03651093", 1, false);
    struct Case {
        const char* name;
        Bytes flash;
        const char* status;  // flash0.status; empty: as the part leaves the factory
        const char* part;
        const char* fpga;
        std::string expected;  // the whole line, or a part of a failure's
    };
    const Case cases[] = {
        {"x1", flashWith({{0, x1}}), "", "N25Q128A", "XC7K325T", k325t},
        {"x4 on Micron, always quad", flashWith({{0, x4}}), "", "N25Q128A", "XC7K325T",
         doneLine(0, "0x03651093", 4, false)},
        {"x4 on Winbond with QE", flashWith({{0, x4}}), "", "W25Q128JV", "XC7K325T",
         doneLine(0, "0x03651093", 4, false)},
        {"x4 on Winbond without QE", flashWith({{0, x4}}), "0x00 0x00", "W25Q128JV", "XC7K325T",
         "\"done\":false,\"from\":0,\"idcode\":null,\"width\":4,\"fallback\":false,\"reason\":\"hung: the flash does "
         "not answer the x4 read (0x6b)"},
        {"x4 on Macronix without QE", flashWith({{0, x4}}), "", "MX25L12835F", "XC7K325T",
         "the flash does not answer the x4 read"},
        {"x4 on Macronix with QE", flashWith({{0, x4}}), "0x40 0x00", "MX25L12835F", "XC7K325T",
         doneLine(0, "0x03651093", 4, false)},
        {"x4 on Infineon with QUAD", flashWith({{0, x4}}), "0x00 0x02", "S25FL128S", "XC7K325T",
         doneLine(0, "0x03651093", 4, false)},
        {"x2 needs no quad enable", flashWith({{0, configurationStream(withWidth(2))}}), "", "S25FL128S", "XC7K325T",
         doneLine(0, "0x03651093", 2, false)},
        {"32-bit x4 on the 32 MiB Micron", flashWith({{0, configurationStream(withWidth(4, true))}}), "",
         "MT25QL256", "XC7K325T", doneLine(0, "0x03651093", 4, false)},
        {"32-bit read on a part without 4-byte reads", flashWith({{0, configurationStream(withWidth(4, true))}}),
         "", "W25Q128JV", "XC7K325T", "the flash does not answer the x4 read (0x6c)"},
        {"another Kintex-7's bitstream", flashWith({{0, configurationStream(withIdcode(0x0364C093))}}), "",
         "N25Q128A", "XC7K325T",
         "\"idcode\":\"0x0364c093\",\"width\":1,\"fallback\":true,\"reason\":\"IDCODE 0x0364c093 (XC7K160T) is not "
         "this FPGA's (XC7K325T)\""},
        {"that Kintex-7", flashWith({{0, configurationStream(withIdcode(0x1364C093))}}), "", "N25Q128A",
         "xc7k160t", doneLine(0, "0x1364c093", 1, false)},
        {"cut short after its data", flashWith({{0, configurationStream(cutShort())}}), "", "N25Q128A", "XC7K325T",
         "\"fallback\":false,\"reason\":\"hung: a packet the FPGA cannot follow (0xffffffff)"},
        {"erased", Bytes(), "", "N25Q128A", "XC7K325T", "no sync word in the flash"},
        {"multiboot", flashWith({{0, configurationStream(multiboot())}, {kUpdate, x4}}), "", "N25Q128A",
         "XC7K325T", doneLine(kUpdate, "0x03651093", 4, false)},
        {"multiboot, update erased", flashWith({{0, configurationStream(multiboot())}}), "", "N25Q128A",
         "XC7K325T", doneLine(0, "0x03651093", 1, true)},
        {"multiboot, update for another device",
         flashWith({{0, configurationStream(multiboot())}, {kUpdate, configurationStream(withIdcode(0x03647093))}}),
         "", "N25Q128A", "XC7K325T", doneLine(0, "0x03651093", 1, true)},
        {"BSPI's reserved width", flashWith({{0, configurationStream(withBspi(0x30B))}}), "", "N25Q128A", "XC7K325T",
         "hung: BSPI sets the reserved bus width"},
        {"START, then erased flash", flashWith({{0, configurationStream(startOnly())}}), "", "N25Q128A", "XC7K325T",
         k325t},
        {"multiboot past 16 MiB: three address bytes wrap to the golden image",
         flashWith({{0, configurationStream(image_files::goldenJumpingTo(0x1000000))}, {0x1000000, x1}}), "",
         "MT25QL256", "XC7K325T", doneLine(0, "0x03651093", 1, true)},
        {"multiboot, update cut short",
         flashWith({{0, configurationStream(multiboot())}, {kUpdate, configurationStream(cutShort())}}), "",
         "N25Q128A", "XC7K325T", "hung: a packet the FPGA cannot follow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string boot = bootAfterRelease(c.flash, c.status, c.part, c.fpga);
        if (c.expected.front() == '{') {
            EXPECT_EQ(boot, c.expected);
        } else {
            EXPECT_NE(boot.find(c.expected), std::string::npos) << boot;
        }
    }
}

// Without a watchdog, a jump to erased flash reads on to the end, wraps to the golden
// image and jumps again: the FPGA never configures.
TEST(simFpga, AJumpToNothingWithoutAWatchdogLoops) {
    Design golden = multiboot();
    golden.watchdog = false;
    const std::string boot =
        bootAfterRelease(flashWith({{0, image_files::configurationStream(golden)}}), "", "N25Q128A", "XC7K325T");
    EXPECT_NE(boot.find("\"done\":false"), std::string::npos) << boot;
    EXPECT_NE(boot.find("a boot loop"), std::string::npos) << boot;
}

}  // namespace
