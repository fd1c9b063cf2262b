// Finding modules in the D2XX device list.
#include "tests/engine/sim_world.h"

namespace {

using Strings = std::vector<std::string>;
const std::string kA = "Vorna Kintex 7 FPGA Module A";
const std::string kB = "Vorna Kintex 7 FPGA Module B";

std::string repeated(const std::string& description, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? ";" : "") + description;
    return list;
}

struct ScanCase {
    const char* name;
    std::string devices;  // descriptions in D2XX order
    Strings items;        // what the device list shows
    std::vector<std::uint32_t> indices;
};

void PrintTo(const ScanCase& c, std::ostream* out) {
    *out << c.name;
}

class ScanTest : public SimWorld, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, ListsEveryChannelANamedModule) {
    const ScanCase& c = GetParam();
    start("", c.devices);
    EXPECT_EQ(programmer->scanDevices(), 0u);
    EXPECT_EQ(programmer.devices, c.items);
    ASSERT_EQ(programmer->modules().count(), c.indices.size());
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
        EXPECT_EQ(programmer->modules().at(i).d2xxIndex, c.indices[i]);
        EXPECT_EQ(programmer->modules().at(i).description.length(), 27u);
    }
    EXPECT_TRUE(programmer.log.empty());
    for (const std::string& f : functions()) {
        EXPECT_TRUE(f == "FT_CreateDeviceInfoList" || f == "FT_GetDeviceInfoList") << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discovery, ScanTest,
    ::testing::Values(
        ScanCase{"default_module", "", {"Vorna Kintex 7 FPGA Module  0"}, {0}},
        ScanCase{"foreign_between", "FT2232H A;" + kA + ";Other device;" + kA,
                 {"Vorna Kintex 7 FPGA Module  1", "Vorna Kintex 7 FPGA Module  3"}, {1, 3}},
        ScanCase{"hex_positions", repeated("x", 10) + ";" + kA + ";" + repeated("x", 15) + ";" + kA,
                 {"Vorna Kintex 7 FPGA Module  a", "Vorna Kintex 7 FPGA Module  1a"}, {10, 26}},
        ScanCase{"case_and_letter", "vorna kintex 7 fpga module a;" + kB + ";VORNA KINTEX 7 FPGA MODULE A",
                 {}, {}},
        ScanCase{"match_after_prefix", "Acme " + kA + " rev 2", {"Acme Vorna Kintex 7 FPGA Mo 0"}, {0}},
        ScanCase{"no_device", SimWorld::kNoDevices, {}, {}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST_F(SimWorld, FailedCountKeepsThePreviousEntries) {
    start("FT_CreateDeviceInfoList#2=4");
    ASSERT_EQ(programmer->scanDevices(), 0u);
    programmer.forget();
    EXPECT_EQ(programmer->scanDevices(), 4u);
    EXPECT_EQ(programmer.log, Strings{"FT_CreateDeviceInfoList failed..."});
    EXPECT_TRUE(programmer.devices.empty());
    EXPECT_EQ(programmer->modules().count(), 1u);
    EXPECT_EQ(programmer->modules().at(0).d2xxIndex, 0u);
}

TEST_F(SimWorld, FailedListEmptiesTheEntries) {
    start("FT_GetDeviceInfoList#2=4");
    ASSERT_EQ(programmer->scanDevices(), 0u);
    programmer.forget();
    EXPECT_EQ(programmer->scanDevices(), 4u);
    EXPECT_EQ(programmer.log, Strings{"FT_GetDeviceInfoList failed..."});
    EXPECT_EQ(programmer->modules().count(), 0u);
}

TEST_F(SimWorld, ScanningTwiceAddsEveryModuleTwiceButRecordsItOnce) {
    start();
    programmer->scanDevices();
    programmer->scanDevices();
    EXPECT_EQ(programmer.devices.size(), 2u);
    EXPECT_EQ(programmer->modules().count(), 1u);
}

TEST_F(SimWorld, ListsThirtyTwoModulesAndSaysMoreWereIgnored) {
    start("", repeated(kA, 40));
    EXPECT_EQ(programmer->scanDevices(), 0u);
    EXPECT_EQ(programmer->modules().count(), 32u);
    ASSERT_EQ(programmer.devices.size(), 32u);
    EXPECT_EQ(programmer.devices.back(), "Vorna Kintex 7 FPGA Module  1f");
    ASSERT_EQ(programmer.log.size(), 1u);
    EXPECT_NE(programmer.log[0].find("8 more"), std::string::npos) << programmer.log[0];
}

TEST_F(SimWorld, UnpluggedModuleLeavesTheList) {
    start("unplug#3");
    programmer->scanDevices();  // calls 1 and 2
    EXPECT_EQ(programmer->modules().count(), 1u);
    EXPECT_EQ(programmer->scanDevices(), 0u);
    EXPECT_EQ(programmer->modules().count(), 0u);
}

}  // namespace
