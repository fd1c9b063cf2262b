// Faults on demand through VORNA_SIM_FAULTS.
#include <gtest/gtest.h>

#include <functional>

#include "sim_client.h"

using namespace simtest;

namespace {

// The MPSSE engine answers an opcode it does not know with this byte followed by the opcode
// itself, so a 0xAA that reaches the engine comes back as 0xFA 0xAA. The tests use that pair as
// proof of delivery.
constexpr std::uint8_t kBad = 0xFA;
constexpr std::uint8_t kSendImmediate = 0x87;

// Opens a channel without the set-up that Channel performs, so FT_Open is the only driver call it
// adds to the fault counters. A failed open is recorded without stopping the test, and the caller
// then gets a null handle.
FT_HANDLE openRaw(int index = 0) {
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(index, &handle), FT_OK);
    return handle;
}

// The second call of each function fails with the demanded status; the first and
// third succeed.
TEST(simFaults, NthCallReturnsTheDemandedStatus) {
    using OneCall = std::function<FT_STATUS(FT_HANDLE)>;
    struct Case {
        const char* fault;
        FT_STATUS status;
        OneCall call;
    };
    // Static storage lets the lambdas below name these two without capturing them.
    static std::uint8_t buffer[4] = {0x85};
    static std::uint32_t word;
    // The table also covers the accepted spellings of a status: its name, a decimal number or a
    // hexadecimal one, as in 0x11 = 17 = FT_NOT_SUPPORTED.
    const Case cases[] = {
        {"FT_Write#2=FT_IO_ERROR", FT_IO_ERROR, [](FT_HANDLE h) { return FT_Write(h, buffer, 1, &word); }},
        {"FT_Read#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_Read(h, buffer, 0, &word); }},
        {"FT_GetQueueStatus#2=18", FT_OTHER_ERROR, [](FT_HANDLE h) { return FT_GetQueueStatus(h, &word); }},
        {"FT_SetBitMode#2=0x11", FT_NOT_SUPPORTED, [](FT_HANDLE h) { return FT_SetBitMode(h, 0, 2); }},
        {"FT_ResetDevice#2=FT_DEVICE_NOT_FOUND", FT_DEVICE_NOT_FOUND, [](FT_HANDLE h) { return FT_ResetDevice(h); }},
        {"FT_Purge#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_Purge(h, 3); }},
        {"FT_SetUSBParameters#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetUSBParameters(h, 65536, 65535); }},
        {"FT_SetChars#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetChars(h, 0, 0, 0, 0); }},
        {"FT_SetTimeouts#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetTimeouts(h, 0, 5000); }},
        {"FT_SetLatencyTimer#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetLatencyTimer(h, 1); }},
        {"FT_SetFlowControl#2=4", FT_IO_ERROR, [](FT_HANDLE h) { return FT_SetFlowControl(h, 0x100, 0, 0); }},
        {"FT_CreateDeviceInfoList#2=4", FT_IO_ERROR, [](FT_HANDLE) { return FT_CreateDeviceInfoList(&word); }},
        {"FT_Close#2=4", FT_IO_ERROR, [](FT_HANDLE) { return FT_Close(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        useEnvironment({{"VORNA_SIM_FAULTS", c.fault}});
        const FT_HANDLE handle = openRaw();
        // The third call is compared with the first one's status instead of FT_OK, because the
        // FT_Close case passes a null handle, which keeps the real handle open for all three
        // calls.
        const FT_STATUS healthy = c.call(handle);
        EXPECT_EQ(c.call(handle), c.status);
        EXPECT_EQ(c.call(handle), healthy);
    }
}

TEST(simFaults, FailedCallDoesNothing) {
    useEnvironment({{"VORNA_SIM_FAULTS", "FT_Write#2=4,FT_Write#3=0,FT_Open#1=3"}});
    // Starts out non-null so that the check below can tell a handle cleared by the failed open
    // from one left untouched.
    FT_HANDLE handle = &handle;
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(handle, nullptr);
    // FT_Open#1 is already used up by the failed open above, so this one succeeds. The probes
    // below are then writes 2 and 3, the two that have faults.
    Channel channel;  // its set-up is the first write
    std::uint8_t probe[] = {0xAA, kSendImmediate};
    // 99 is a value no two-byte write can report, so reading 0 afterwards proves that the failed
    // call stored its count.
    std::uint32_t written = 99;
    EXPECT_EQ(FT_Write(channel.handle(), probe, 2, &written), FT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(channel.read(2).empty());
    // A fault that answers success still moves nothing.
    written = 99;
    EXPECT_EQ(FT_Write(channel.handle(), probe, 2, &written), FT_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(channel.read(2).empty());
}

TEST(simFaults, ShortTransfersMoveHalfTheirBytes) {
    useEnvironment({{"VORNA_SIM_FAULTS", "FT_Write#2=short,FT_Read#1=short"}});
    Channel channel;
    std::uint8_t probes[] = {0xAA, kSendImmediate, 0xAB, kSendImmediate, 0x81};
    std::uint32_t written = 0;
    // Half of five bytes rounds down to two, so only 0xAA and its send-immediate arrive. The
    // engine answers 0xFA 0xAA, and a delivered 0xAB would have added a second pair.
    EXPECT_EQ(FT_Write(channel.handle(), probes, 5, &written), FT_OK);
    EXPECT_EQ(written, 2u);
    // The short first read hands over one of the two bytes asked for. The other is not lost but
    // stays queued for the next read.
    EXPECT_EQ(channel.read(2), Bytes{kBad});
    EXPECT_EQ(channel.read(2), Bytes{0xAA});
}

TEST(simFaults, UnplugTakesTheWholeModuleAway) {
    // Calls 1-4 set the channel up (open, two bit modes, one write), call 5 opens the other.
    useEnvironment({{"VORNA_SIM_FAULTS", "unplug#6"}});
    Channel channel;
    FT_HANDLE other = openRaw(1);
    std::uint32_t word = 0;
    std::uint8_t byte = 0xAA;
    // This is call 6, counted over all functions together. From here on every open handle of the
    // module fails, including the one on its other channel, and not just the call that triggered
    // the fault.
    EXPECT_EQ(FT_GetQueueStatus(channel.handle(), &word), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(channel.handle(), &byte, 1, &word), FT_IO_ERROR);
    EXPECT_EQ(FT_SetLatencyTimer(other, 1), FT_IO_ERROR);
    // Handle validation comes before the unplug check, so a null handle is still reported as
    // invalid and not as an I/O error.
    EXPECT_EQ(FT_GetQueueStatus(nullptr, &word), FT_INVALID_HANDLE);
    // Calls that need no device keep working: the list is rebuilt successfully and is simply
    // empty.
    EXPECT_EQ(FT_CreateDeviceInfoList(&word), FT_OK);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(FT_GetLibraryVersion(&word), FT_OK);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_Open(0, &again), FT_DEVICE_NOT_FOUND);
    // Closing a handle of an unplugged module reports the error but still releases the handle,
    // which is why the second close finds it invalid.
    EXPECT_EQ(FT_Close(other), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(other), FT_INVALID_HANDLE);
}

// moduleN: faults strike that module alone, counted over its own calls; the other
// module works on untouched.
TEST(simFaults, ModuleFaultsStrikeTheirModuleAlone) {
    // Four channels in two modules: indexes 0 and 1 belong to module 1, indexes 2 and 3 to module
    // 2.
    const char* twoModules = "M A;M B;M A;M B";
    useEnvironment({{"VORNA_SIM_DEVICES", twoModules},
                    {"VORNA_SIM_FAULTS", "module2:FT_GetQueueStatus#2=FT_IO_ERROR, module2:flash:protect,"
                                         "module2:flash:flip@0x10, module2:FT_Write#nope=4, module2:FT_Read#1=0"}});
    Channel first(0);
    Channel second(2);
    EXPECT_EQ(first.status(), 0);
    // 0x5C is 0x40 + 0x1C, all four block protect bits, set by flash:protect. The first module has
    // no such fault and reads 0.
    EXPECT_EQ(second.status(), 0x5C);
    std::uint32_t word = 0;
    for (int call = 1; call <= 3; ++call) {
        EXPECT_EQ(FT_GetQueueStatus(first.handle(), &word), FT_OK) << call;
        // Both modules are polled in turn, so a counter shared between them would hit the wrong
        // call. Only the second module's own second poll may fail.
        EXPECT_EQ(FT_GetQueueStatus(second.handle(), &word), call == 2 ? FT_IO_ERROR : FT_OK) << call;
    }
    first.program(0x10, {0xF0});
    EXPECT_EQ(first.readFlash(0x10, 1), Bytes{0xF0});
    // Nothing was programmed here, so the cell holds the erased 0xFF and flip@0x10 inverts bit 0
    // on the way out, giving 0xFE.
    EXPECT_EQ(second.readFlash(0x10, 1), Bytes{0xFE});
}

TEST(simFaults, AModuleUnplugLeavesTheOtherModuleListedAndWorking) {
    // Setting a channel up takes three calls on it (two bit modes, one write).
    useEnvironment({{"VORNA_SIM_DEVICES", "M A;M B;M A;M B"}, {"VORNA_SIM_FAULTS", "module1:unplug#5"}});
    Channel first(0);
    Channel second(2);
    std::uint32_t word = 0;
    // Call 4 on the module, after the three of the set-up; the next one is call 5 and pulls the
    // plug. The open itself is not counted.
    EXPECT_EQ(FT_GetQueueStatus(first.handle(), &word), FT_OK);
    EXPECT_EQ(FT_GetQueueStatus(first.handle(), &word), FT_IO_ERROR);
    EXPECT_EQ(FT_GetQueueStatus(first.handle(), &word), FT_IO_ERROR);
    EXPECT_EQ(FT_CreateDeviceInfoList(&word), FT_OK);
    EXPECT_EQ(word, 2u) << "only the second module is listed";
    second.program(0x100, {0x12});
    EXPECT_EQ(second.readFlash(0x100, 1), Bytes{0x12});
    EXPECT_EQ(FT_Close(first.handle()), FT_IO_ERROR);
}

TEST(simFaults, StuckFlashStaysBusy) {
    useEnvironment({{"VORNA_SIM_FAULTS", "flash:stuck"}});
    Channel channel;
    channel.writeEnable();
    channel.command(concat({{kPageProgram}, addressBytes(0), {0x00}}));
    // One virtual second is far more than a page program takes, which is 0.5 ms on the N25Q128A.
    // Each status poll has to advance the virtual clock, or this loop would not end.
    const double started = vornaSimVirtualSeconds();
    while (vornaSimVirtualSeconds() - started < 1.0) ASSERT_EQ(channel.status(), kBusy | kWel);
}

TEST(simFaults, ProtectedFlashStartsWithAllBlockProtectBits) {
    useEnvironment({{"VORNA_SIM_FAULTS", "flash:protect"}});
    Channel channel;
    EXPECT_EQ(channel.status(), 0x5C);
    // With all sectors protected the program is refused and the byte stays erased.
    channel.program(0x1000, {0x00});
    EXPECT_EQ(channel.readFlash(0x1000, 1), Bytes{0xFF});
}

TEST(simFaults, FlippedBytesReadBackWithBitZeroInverted) {
    useEnvironment({{"VORNA_SIM_FAULTS", "flash:flip@0x10, flash:flip@300"}});
    Channel channel;
    channel.program(0x10, {0xF0});
    // The flip touches its own address alone: 0xF0 reads as 0xF1 between two erased neighbours.
    // The second entry, 300, shows that addresses may also be decimal.
    EXPECT_EQ(channel.readFlash(0x0F, 3), (Bytes{0xFF, 0xF1, 0xFF}));
    EXPECT_EQ(channel.readFlash(300, 1), Bytes{0xFE});
    channel.program(0x10, {0xF1});  // programming sees the stored 0xF0
    // Programming ANDs with the cell, so 0xF0 & 0xF1 leaves 0xF0, which reads back flipped as
    // 0xF1. A stored 0xF1 would read back as 0xF0.
    EXPECT_EQ(channel.readFlash(0x10, 1), Bytes{0xF1});
}

TEST(simFaults, MalformedEntriesAreReportedAndIgnored) {
    // Each entry breaks a different rule, among them a call number of 0 where counting starts at
    // 1, short on a function that transfers no data, and an address beyond the 16 MiB flash.
    const char* malformed[] = {"bogus",         "FT_Write#0=4",  "FT_Nope#1=4",      "unplug#x",
                               "flash:flip@zz", "FT_Open#1=short", "FT_Write#1=banana", "flash:flip@0x2000000"};
    // The valid entry comes first and must still strike, so bad entries may not discard the rest
    // of the list.
    std::string list = "FT_GetQueueStatus#1=FT_IO_ERROR";
    for (const char* entry : malformed) list += std::string(",") + entry;
    // Capturing starts before the environment is set and ends after the channel is open, so the
    // report is caught whether the list is parsed at once or on first use.
    testing::internal::CaptureStderr();
    useEnvironment({{"VORNA_SIM_FAULTS", list}});
    Channel channel;
    const std::string report = testing::internal::GetCapturedStderr();
    for (const char* entry : malformed) {
        EXPECT_NE(report.find(std::string("\"") + entry + "\""), std::string::npos) << entry;
    }
    std::uint32_t queued = 0;
    EXPECT_EQ(FT_GetQueueStatus(channel.handle(), &queued), FT_IO_ERROR);
    EXPECT_EQ(FT_GetQueueStatus(channel.handle(), &queued), FT_OK);
}

}  // namespace
