// Opening a module's channel, its MPSSE set-up, the pins and the two SPI transfers,
// as the emulated module's trace shows them on the wire.
#include "tests/engine/sim_world.h"

namespace {

using Strings = std::vector<std::string>;

TEST_F(SimWorld, OpenSetsUpTheChannelInOrder) {
    start();
    ASSERT_EQ(programmer.scanDevices(), 0u);
    mark();
    EXPECT_EQ(programmer.openDevice(0), 0u);
    EXPECT_EQ(functions(),
              (Strings{"FT_Open", "FT_ResetDevice", "FT_Purge", "FT_GetQueueStatus",
                       "FT_SetUSBParameters", "FT_SetChars", "FT_SetTimeouts", "FT_SetLatencyTimer",
                       "FT_SetFlowControl", "FT_SetBitMode", "FT_SetBitMode", "FT_Write",
                       "FT_Write"}));
    const std::vector<TraceLine> lines = traceSinceMark();
    EXPECT_EQ(lines[2].data, "3");
    EXPECT_EQ(lines[4].data, "65536 65535");
    EXPECT_EQ(lines[5].data, "0 0 0 0");
    EXPECT_EQ(lines[6].data, "0 5000");
    EXPECT_EQ(lines[7].data, "1");
    EXPECT_EQ(lines[8].data, "256 0 0");
    EXPECT_EQ(lines[9].data, "0 0");
    EXPECT_EQ(lines[10].data, "3 2");
    EXPECT_EQ(writes(), (Strings{"860000", "80f28b"}));
    EXPECT_TRUE(programmer.log.empty());
    EXPECT_EQ(programmer.lowPinValues, 0xF2);
    EXPECT_EQ(programmer.lowPinDirections, 0x8B);
}

struct SetupFailure {
    const char* fault;
    Strings log;
};

void PrintTo(const SetupFailure& c, std::ostream* out) {
    *out << c.fault;
}

class SetupFailureTest : public SimWorld, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailureTest, EachFailingStepSaysSoOnce) {
    start(GetParam().fault);
    ASSERT_EQ(programmer.scanDevices(), 0u);
    programmer.openDevice(0);
    EXPECT_EQ(programmer.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Link, SetupFailureTest,
    ::testing::Values(
        SetupFailure{"FT_Open#1=2",
                     {"Unable to open handle to device at index  0",
                      "Error : FT_ResetDevice failed..", "InitMPSSE failed ", "InitSPI failed "}},
        SetupFailure{"FT_ResetDevice#1=4", {"Error : FT_ResetDevice failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_Purge#1=4", {"Error : FT_Purge failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_GetQueueStatus#1=4",
                     {"Error : Could not clear read buffer..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetUSBParameters#1=4",
                     {"Error : FT_SetUSBParameters failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetChars#1=4", {"Error : FT_SetChars failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetTimeouts#1=4", {"Error : FT_SetTimeouts failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetLatencyTimer#1=4",
                     {"Error : FT_SetLatencyTimer failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetFlowControl#1=4",
                     {"Error : FT_SetFlowControl failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetBitMode#1=4", {"Error : MPSSE Reset failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_SetBitMode#2=4",
                     {"Error : Call to FT_SetBitmode with MODE failed..", "InitMPSSE failed "}},
        SetupFailure{"FT_Write#1=4", {"InitSPI failed "}},
        SetupFailure{"FT_Write#2=short", {"InitSPI failed "}}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) {
        std::string name = info.param.fault;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(SimWorld, FailedResetMakesNoFurtherSetupCall) {
    start("FT_ResetDevice#1=4");
    ASSERT_EQ(programmer.scanDevices(), 0u);
    ASSERT_EQ(programmer.openByIndex(0), 0u);
    mark();
    EXPECT_EQ(programmer.InitMPSSE(), 4u);
    EXPECT_EQ(functions(), (Strings{"FT_ResetDevice"}));
}

TEST_F(SimWorld, OpeningAnUnlistedPositionOpensNothing) {
    start();
    ASSERT_EQ(programmer.scanDevices(), 0u);
    mark();
    EXPECT_NE(programmer.openDevice(1), 0u);
    EXPECT_NE(programmer.openDevice(-1), 0u);
    EXPECT_TRUE(functions().empty());
    EXPECT_EQ(programmer.log.size(), 2u);
}

TEST_F(SimWorld, PinOperationsSendTheWholeLowByte) {
    openFirstModule();
    EXPECT_EQ(programmer.controlPinHigh(), 0u);  // already high: the same byte again
    EXPECT_EQ(programmer.chipSelectHigh(), 0u);
    EXPECT_EQ(programmer.controlPinLow(), 0u);
    EXPECT_EQ(programmer.chipSelectLow(), 0u);
    EXPECT_EQ(writes(), (Strings{"80f28b", "80fa8b", "807a8b", "80728b"}));

    mark();
    const auto started = std::chrono::steady_clock::now();
    programmer.pulseChipSelect();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10));
    EXPECT_EQ(writes(), (Strings{"80728b", "807a8b"}));
}

TEST_F(SimWorld, PinArgumentsOutOfRangeSendNothing) {
    openFirstModule();
    const std::uint8_t arguments[][3] = {{8, 1, 1}, {3, 2, 1}, {3, 1, 2}};
    for (const auto& a : arguments) {
        EXPECT_EQ(programmer.setLowPin(a[0], a[1], a[2]), 6u);
        EXPECT_EQ(programmer.setHighPin(a[0], a[1], a[2]), 6u);
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(programmer.lowPinValues, 0xF2);
}

TEST_F(SimWorld, FailedPinWriteKeepsTheNewLevelsForTheNextWrite) {
    openFirstModule("FT_Write#3=4");  // the two writes of the set-up, then this one
    EXPECT_EQ(programmer.chipSelectHigh(), 4u);
    EXPECT_EQ(programmer.lowPinValues, 0xFA);
    EXPECT_EQ(programmer.controlPinHigh(), 0u);
    EXPECT_EQ(writes(), (Strings{"-", "80fa8b"}));
}

TEST_F(SimWorld, TransferHeaders) {
    openFirstModule();
    std::vector<std::uint8_t> page(256);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t one = 0xAB;
    EXPECT_EQ(programmer.WriteBytes(&one, 1), 0u);
    EXPECT_EQ(programmer.WriteBytes(page.data(), 256), 0u);
    std::vector<std::uint8_t> in(32768);
    EXPECT_EQ(programmer.ReadBytes(in.data(), 1), 0u);
    EXPECT_EQ(programmer.ReadBytes(in.data(), 32768), 0u);
    EXPECT_EQ(writes(), (Strings{"110000", "ab", "11ff00", hex(page), "20000087", "20ff7f87"}));
    std::vector<std::uint32_t> readSizes;
    for (const TraceLine& line : traceSinceMark()) {
        if (line.function == "FT_Read") readSizes.push_back(line.data.size() / 2);
    }
    EXPECT_EQ(readSizes, (std::vector<std::uint32_t>{1, 32768}));
    EXPECT_TRUE(programmer.log.empty());
}

TEST_F(SimWorld, TransfersRefuseLengthsTheyCannotEncode) {
    openFirstModule();
    std::vector<std::uint8_t> buffer(65537);
    EXPECT_EQ(programmer.WriteBytes(buffer.data(), 0), 6u);
    EXPECT_EQ(programmer.WriteBytes(buffer.data(), 65537), 6u);
    EXPECT_EQ(programmer.ReadBytes(buffer.data(), 0), 6u);
    EXPECT_EQ(programmer.ReadBytes(buffer.data(), 65537), 6u);
    EXPECT_EQ(programmer.pageProgram(buffer.data(), 0, 0), 6u);
    EXPECT_EQ(programmer.readIdentification(buffer.data(), 0), 6u);
    EXPECT_TRUE(writes().empty());
}

TEST_F(SimWorld, TransferFailures) {
    // Writes 3 and 4 after the set-up: a header that fails, then a data write that
    // moves only half its bytes.
    openFirstModule("FT_Write#3=4,FT_Write#6=short");
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(programmer.WriteBytes(bytes, 4), 0u) << "a failed header is only reported";
    EXPECT_EQ(programmer.log, Strings{"WriteBytes 1 failed with :  4"});
    programmer.forget();
    EXPECT_EQ(programmer.WriteBytes(bytes, 4), 18u);
    EXPECT_TRUE(programmer.log.empty());
}

TEST_F(SimWorld, ReadGivesUpWhenTheAnswerNeverComes) {
    // The header of a 4-byte data write goes out, its data does not: the MPSSE then
    // takes the 4-byte read command for that data and never answers it.
    openFirstModule("FT_Write#4=0");
    const std::uint8_t bytes[] = {5, 5, 5, 5};
    programmer.WriteBytes(bytes, 4);
    std::uint8_t answer = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(programmer.ReadBytes(&answer, 1), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(programmer.log.empty());
    EXPECT_NE(programmer.log.back().find("Timed out"), std::string::npos);
}

}  // namespace
