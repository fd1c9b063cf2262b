// Opening a module's channel, its MPSSE set-up, the pins and the two SPI transfers,
// as the emulated module's trace shows them on the wire.
#include "tests/engine/sim_world.h"

namespace {

using Strings = std::vector<std::string>;
const std::string kOutOfStep =
    "A transfer failed or was cut short: the command under way is dropped and the channel set up again..";

TEST_F(SimWorld, OpenSetsUpTheChannelInOrder) {
    start();
    ASSERT_EQ(programmer->scanDevices(), 0u);
    mark();
    EXPECT_EQ(programmer->openDevice(0), 0u);
    EXPECT_EQ(functions(),
              (Strings{"FT_OpenEx", "FT_GetDeviceInfo", "FT_ResetDevice", "FT_Purge", "FT_GetQueueStatus",
                       "FT_SetUSBParameters", "FT_SetChars", "FT_SetTimeouts", "FT_SetLatencyTimer",
                       "FT_SetFlowControl", "FT_SetBitMode", "FT_SetBitMode", "FT_Write",
                       "FT_Write"}));
    const std::vector<TraceLine> lines = traceSinceMark();
    EXPECT_EQ(lines[0].data, "4 4129") << "by location: bus 1, address 2, channel A";
    EXPECT_EQ(lines[3].data, "3");
    EXPECT_EQ(lines[5].data, "65536 65535");
    EXPECT_EQ(lines[6].data, "0 0 0 0");
    EXPECT_EQ(lines[7].data, "0 5000");
    EXPECT_EQ(lines[8].data, "1");
    EXPECT_EQ(lines[9].data, "256 0 0");
    EXPECT_EQ(lines[10].data, "0 0");
    EXPECT_EQ(lines[11].data, "3 2");
    EXPECT_EQ(writes(), (Strings{"860000", "80f28b"}));
    EXPECT_TRUE(programmer.log.empty());
    EXPECT_EQ(programmer->link().bus().lowPinValues(), 0xF2);
    EXPECT_EQ(programmer->link().bus().lowPinDirections(), 0x8B);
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
    ASSERT_EQ(programmer->scanDevices(), 0u);
    programmer->openDevice(0);
    EXPECT_EQ(programmer.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Link, SetupFailureTest,
    ::testing::Values(
        SetupFailure{"FT_OpenEx#1=2",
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
        SetupFailure{"FT_Write#1=4", {kOutOfStep, "InitSPI failed "}},
        SetupFailure{"FT_Write#2=short", {kOutOfStep, "InitSPI failed "}}),
    [](const ::testing::TestParamInfo<SetupFailure>& info) {
        std::string name = info.param.fault;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(SimWorld, FailedResetMakesNoFurtherSetupCall) {
    start("FT_ResetDevice#1=4");
    ASSERT_EQ(programmer->scanDevices(), 0u);
    ASSERT_EQ(programmer->link().openByIndex(0), 0u);
    mark();
    EXPECT_EQ(programmer->link().binding().InitMPSSE(), 4u);
    EXPECT_EQ(functions(), (Strings{"FT_ResetDevice"}));
}

TEST_F(SimWorld, OpeningAnUnlistedPositionOpensNothing) {
    start();
    ASSERT_EQ(programmer->scanDevices(), 0u);
    mark();
    EXPECT_NE(programmer->openDevice(1), 0u);
    EXPECT_NE(programmer->openDevice(-1), 0u);
    EXPECT_TRUE(functions().empty());
    EXPECT_EQ(programmer.log.size(), 2u);
}

TEST_F(SimWorld, PinOperationsSendTheWholeLowByte) {
    openFirstModule();
    EXPECT_EQ(programmer->link().bus().controlPinHigh(), 0u);  // already high: the same byte again
    EXPECT_EQ(programmer->link().bus().chipSelectHigh(), 0u);
    EXPECT_EQ(programmer->link().bus().controlPinLow(), 0u);
    EXPECT_EQ(programmer->link().bus().chipSelectLow(), 0u);
    EXPECT_EQ(writes(), (Strings{"80f28b", "80fa8b", "807a8b", "80728b"}));

    mark();
    const auto started = std::chrono::steady_clock::now();
    programmer->link().bus().pulseChipSelect();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(10));
    EXPECT_EQ(writes(), (Strings{"80728b", "807a8b"}));
}

TEST_F(SimWorld, PinArgumentsOutOfRangeSendNothing) {
    openFirstModule();
    const std::uint8_t arguments[][3] = {{8, 1, 1}, {3, 2, 1}, {3, 1, 2}};
    for (const auto& a : arguments) {
        EXPECT_EQ(programmer->link().bus().setLowPin(a[0], a[1], a[2]), 6u);
        EXPECT_EQ(programmer->link().bus().setHighPin(a[0], a[1], a[2]), 6u);
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(programmer->link().bus().lowPinValues(), 0xF2);
}

TEST_F(SimWorld, FailedPinWriteKeepsTheNewLevelsForTheNextWrite) {
    openFirstModule("FT_Write#3=4");  // the two writes of the set-up, then this one
    EXPECT_EQ(programmer->link().bus().controlPinLow(), 4u);
    EXPECT_EQ(programmer->link().bus().lowPinValues(), 0x72);
    EXPECT_EQ(programmer->link().bus().chipSelectLow(), 0u);
    // The open frame is dropped (one more clock, chip select high), after the reset the
    // clock and the levels come back with chip select high, then the write itself.
    EXPECT_EQ(writes(), (Strings{"-", "130000807a8b", "860000807a8b", "80728b"}));
}

TEST_F(SimWorld, TransferHeaders) {
    openFirstModule();
    std::vector<std::uint8_t> page(256);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t one = 0xAB;
    EXPECT_EQ(programmer->link().bus().WriteBytes(&one, 1), 0u);
    EXPECT_EQ(programmer->link().bus().WriteBytes(page.data(), 256), 0u);
    std::vector<std::uint8_t> in(32768);
    EXPECT_EQ(programmer->link().bus().ReadBytes(in.data(), 1), 0u);
    EXPECT_EQ(programmer->link().bus().ReadBytes(in.data(), 32768), 0u);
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
    EXPECT_EQ(programmer->link().bus().WriteBytes(buffer.data(), 0), 6u);
    EXPECT_EQ(programmer->link().bus().WriteBytes(buffer.data(), 65537), 6u);
    EXPECT_EQ(programmer->link().bus().ReadBytes(buffer.data(), 0), 6u);
    EXPECT_EQ(programmer->link().bus().ReadBytes(buffer.data(), 65537), 6u);
    EXPECT_EQ(programmer->link().flash().pageProgram(buffer.data(), 0, 0), 6u);
    EXPECT_EQ(programmer->link().flash().readIdentification(buffer.data(), 0), 6u);
    EXPECT_TRUE(writes().empty());
}

TEST_F(SimWorld, TransferFailures) {
    // Write 3 is a header that fails; 4 resets the MPSSE; 5 and 6 go out whole; 8, a
    // data write, moves half its bytes.
    openFirstModule("FT_Write#3=4,FT_Write#8=short");
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(programmer->link().bus().WriteBytes(bytes, 4), 4u);
    EXPECT_EQ(programmer.log, (Strings{kOutOfStep, "WriteBytes 1 failed with :  4"}));
    EXPECT_EQ(writes(), Strings{"-"}) << "data without its header would be taken for commands";

    programmer.forget();
    EXPECT_EQ(programmer->link().bus().WriteBytes(bytes, 4), 0u) << "the next transfer first resets the MPSSE";
    EXPECT_EQ(programmer->link().bus().WriteBytes(bytes, 4), 18u);
    EXPECT_TRUE(programmer.log.empty()) << "said once while the channel is open";
}

TEST_F(SimWorld, ResetAfterAFailedTransferAbandonsTheCommandUnderWay) {
    // After the write enable (writes 3-6) and chip select low (7), write 8 is the
    // header of the page program's opcode: cut short, the MPSSE holds half a command.
    openFirstModule("FT_Write#8=short");
    const std::uint8_t page[] = {0x00, 0x11, 0x22};
    EXPECT_NE(programmer->link().flash().pageProgram(page, 0, 3), 0u);
    const std::vector<TraceLine> lines = traceSinceMark();
    const auto reset = std::find_if(lines.begin(), lines.end(),
                                    [](const TraceLine& l) { return l.function == "FT_Purge"; });
    ASSERT_NE(reset, lines.end());
    EXPECT_EQ(reset[1].data, "13000080fa8b") << "one more clock, then chip select high: the flash drops it";
    EXPECT_EQ(reset[2].function, "FT_SetBitMode");
    EXPECT_EQ(reset[2].data, "0 0");
    EXPECT_EQ(reset[3].data, "3 2");
    EXPECT_EQ(reset[4].data, "86000080fa8b") << "clock again, chip select high";
    EXPECT_EQ(programmer->link().bus().chipSelectLow(), 0u);
    EXPECT_EQ(writes().back(), "80f28b");
}

TEST_F(SimWorld, ReadGivesUpWhenTheAnswerNeverComes) {
    // The MPSSE waits for GPIOL1 to go low, which never happens (it is pulled high):
    // the read command behind it is never answered.
    openFirstModule();
    const std::uint8_t waitOnGpiol1Low = 0x89;
    std::uint32_t written = 0;
    ASSERT_EQ(programmer->link().binding().rawWrite(&waitOnGpiol1Low, 1, written), 0u);
    std::uint8_t answer = 0;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(programmer->link().bus().ReadBytes(&answer, 1), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(programmer.log.front(),
              "Error : Timed out after 5 s waiting for data from the device..");
}

}  // namespace
