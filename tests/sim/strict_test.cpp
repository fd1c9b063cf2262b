// Where the emulated module is as strict as the FT2232H and the N25Q128 data sheets:
// pins that outlive a handle, one owner per channel, busy times that spread, status
// bits that survive power, pacing from each open, and the TMS commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "sim_client.h"

using namespace simtest;

namespace {

constexpr std::uint8_t kSetLowPins = 0x80;
constexpr std::uint8_t kReadLowPins = 0x81;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kBytesOutFalling = 0x11;
constexpr std::uint8_t kOneBitOutFalling = 0x13;
constexpr std::uint8_t kTmsOutFalling = 0x4B;
constexpr std::uint8_t kChipSelect = 0x08;  // ADBUS3
constexpr std::uint8_t kModeReset = 0x00;
constexpr std::uint8_t kModeMpsse = 0x02;
constexpr std::uint32_t kPage = 0x1200;
constexpr std::uint8_t kProtectAll = 0x5C;

Bytes peek(std::uint32_t address, std::size_t n) {
    Bytes bytes(n);
    EXPECT_EQ(vornaSimFlashPeek(0, address, bytes.data(), static_cast<unsigned>(n)), 0);
    return bytes;
}

// Write enable, then a page program of four bytes sent whole, chip select left low.
void leavePageProgramOpen(Channel& channel) {
    channel.writeEnable();
    const Bytes frame = {0x02, 0x00, 0x12, 0x00, 0x11, 0x22, 0x33, 0x44};
    channel.write(concat({{kSetLowPins, kPinsSelected, kPinDirections},
                          {kBytesOutFalling, static_cast<std::uint8_t>(frame.size() - 1), 0x00},
                          frame}));
}

void unplugNow() {
    std::uint32_t count = 1;
    while (FT_CreateDeviceInfoList(&count) == FT_OK && count > 0) {
    }
}

struct OpenFrameCase {
    const char* name;
    std::function<void(Channel&)> then;
    bool programmed;
};

// On the chip, chip select rising after whole bytes carries a page program out; rising
// in the middle of a byte drops it; while the pins hold, nothing happens at all.
TEST(simStrict, AnOpenFrameActsOnlyWhenChipSelectReallyRises) {
    const std::vector<OpenFrameCase> cases = {
        {"close", [](Channel& c) { c.close(); }, false},
        {"close and open again", [](Channel& c) {
             c.close();
             FT_HANDLE handle = nullptr;
             ASSERT_EQ(FT_Open(0, &handle), FT_OK);
             FT_Close(handle);
         }, false},
        {"close, open and bit-mode reset", [](Channel& c) {
             c.close();
             FT_HANDLE handle = nullptr;
             ASSERT_EQ(FT_Open(0, &handle), FT_OK);
             EXPECT_EQ(FT_SetBitMode(handle, 0, kModeReset), FT_OK);
             FT_Close(handle);
         }, true},
        {"bit-mode reset", [](Channel& c) { FT_SetBitMode(c.handle(), 0, kModeReset); }, true},
        {"unplug", [](Channel&) { unplugNow(); }, true},
        {"power cycle", [](Channel&) { vornaSimReset(); }, false},
        {"chip select high", [](Channel& c) { c.write({kSetLowPins, kPinsDeselected, kPinDirections}); }, true},
        {"one more bit, then chip select high", [](Channel& c) {
             c.write({kOneBitOutFalling, 0x00, 0x00, kSetLowPins, kPinsDeselected, kPinDirections});
         }, false},
        {"TMS raises chip select after one clock", [](Channel& c) { c.write({kTmsOutFalling, 0x01, 0x02}); }, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        useEnvironment({{"VORNA_SIM_FAULTS", "unplug#1000"}});
        {
            Channel channel;
            leavePageProgramOpen(channel);
            EXPECT_EQ(peek(kPage, 4), Bytes(4, 0xFF));
            test.then(channel);
        }
        EXPECT_EQ(peek(kPage, 4), test.programmed ? (Bytes{0x11, 0x22, 0x33, 0x44}) : Bytes(4, 0xFF));
    }
}

// Another process leaves channel 0 as `leave` does, then exits or is killed. This one
// starts afresh on the same folder first (a reset later would be a power cycle).
void inOtherProcess(const std::string& folder, const std::function<void(Channel&)>& leave, bool killed) {
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Channel channel;
        leave(channel);
        if (killed) raise(SIGKILL);
        std::exit(0);  // the handle still open: the world is written back on the way out
    }
    int status = 0;
    waitpid(child, &status, 0);
}

// ADBUS as the chip drives it now, read without changing the mode.
std::uint8_t pinsAsLeft(FT_HANDLE handle) {
    std::uint8_t request[] = {kReadLowPins, kSendImmediate};
    std::uint32_t moved = 0;
    EXPECT_EQ(FT_Write(handle, request, sizeof request, &moved), FT_OK);
    std::uint8_t pins = 0;
    EXPECT_EQ(FT_Read(handle, &pins, 1, &moved), FT_OK);
    EXPECT_EQ(moved, 1u);
    return pins;
}

// The module keeps its power when a process ends, killed or not: the pins stay, a
// frame left open waits, and the next process finds it so. Its bit-mode reset lets
// chip select rise: on a byte boundary the command is carried out then.
TEST(simStrict, TheNextProcessFindsTheChipAsTheLastOneLeftIt) {
    const struct {
        const char* name;
        bool killed;
        bool wholeBytes;
    } cases[] = {{"exit", false, true}, {"killed", true, true}, {"killed mid-byte", true, false}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const FlashFolder flash;
        inOtherProcess(flash.path, [&](Channel& channel) {
            leavePageProgramOpen(channel);
            if (!test.wholeBytes) channel.write({kOneBitOutFalling, 0x00, 0x00});
        }, test.killed);
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(FT_Open(0, &handle), FT_OK);
        EXPECT_EQ(pinsAsLeft(handle) & kChipSelect, 0) << "chip select still low";
        EXPECT_EQ(peek(kPage, 4), Bytes(4, 0xFF)) << "nothing carried out yet";
        ASSERT_EQ(FT_Close(handle), FT_OK);
        Channel channel;  // resets the bit mode
        channel.waitReady();
        EXPECT_EQ(channel.readFlash(kPage, 4), test.wholeBytes ? (Bytes{0x11, 0x22, 0x33, 0x44}) : Bytes(4, 0xFF));
    }
}

TEST(simStrict, AnEraseGoesOnAfterItsProcessIsKilled) {
    const FlashFolder flash;
    inOtherProcess(flash.path, [](Channel& channel) {
        channel.program(kPage, {0x00});
        channel.writeEnable();
        channel.command(concat({{kSectorErase}, addressBytes(kPage)}));
    }, true);
    Channel channel;
    EXPECT_GT(channel.waitReady(), 0) << "still busy with the erase";
    EXPECT_EQ(channel.readFlash(kPage, 1), Bytes{0xFF});
}

// What a second process gets from FT_Open while this one holds the channel.
FT_STATUS openInOtherProcess(const std::string& folder) {
    const pid_t child = fork();
    if (child == 0) {
        useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
        FT_HANDLE handle = nullptr;
        const FT_STATUS status = FT_Open(0, &handle);
        if (status == FT_OK) FT_Close(handle);
        std::_Exit(static_cast<int>(status));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<FT_STATUS>(WEXITSTATUS(status)) : FT_OTHER_ERROR;
}

// The Flags of D2XX index 0 as another process lists them.
std::uint32_t flagsInOtherProcess(const std::string& folder) {
    const pid_t child = fork();
    if (child == 0) {
        useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
        std::uint32_t count = 0;
        FT_CreateDeviceInfoList(&count);
        FT_DEVICE_LIST_INFO_NODE nodes[2] = {};
        FT_GetDeviceInfoList(nodes, &count);
        std::_Exit(static_cast<int>(nodes[0].Flags));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0xFF;
}

TEST(simStrict, OneChannelHasOneOwnerAcrossProcesses) {
    const FlashFolder flash;
    useEnvironment({{"VORNA_SIM_FLASH_DIR", flash.path}});
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(openInOtherProcess(flash.path), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(flagsInOtherProcess(flash.path), FT_FLAGS_HISPEED | FT_FLAGS_OPENED) << "listed as open";
    ASSERT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(openInOtherProcess(flash.path), FT_OK);
}

TEST(simStrict, ProtectionBitsSurvivePowerAndProcesses) {
    const FlashFolder flash;
    useEnvironment({{"VORNA_SIM_FLASH_DIR", flash.path}});
    {
        Channel channel;
        channel.writeEnable();
        channel.command({kWriteStatus, kProtectAll});
        channel.waitReady();
    }
    useEnvironment({{"VORNA_SIM_FLASH_DIR", flash.path}});  // power cycle
    Channel channel;
    EXPECT_EQ(channel.status(), kProtectAll);
    channel.writeEnable();
    channel.erase(kSectorErase, 0xFF0000);  // the top sector is protected
    EXPECT_EQ(channel.status(), kProtectAll | kWel);
}

// The busy times summed in the statistics line of one run of 64 page programs, on
// the first module or on the second.
double busySecondsOfPages(const std::string& timing, bool secondModule = false) {
    const std::string stats = freshPath("stats");
    useEnvironment({{"VORNA_SIM_TIMING", timing}, {"VORNA_SIM_STATS", stats}, {"VORNA_SIM_DEVICES", "M A;M B;M A;M B"}});
    {
        Channel channel(secondModule ? 2 : 0);
        for (std::uint32_t page = 0; page < 64; ++page) channel.program(page * 256, {0x00});
    }
    const auto lines = readLines(stats);
    const std::string key = "\"busy_seconds\": ";
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? 0 : std::stod(lines[0].substr(lines[0].find(key) + key.size()));
}

TEST(simStrict, BusyTimesFollowTheTimingModel) {
    EXPECT_NEAR(busySecondsOfPages("typical"), 64 * 0.0005, 1e-9);
    EXPECT_NEAR(busySecondsOfPages("max"), 64 * 0.005, 1e-9);
    const double spread = busySecondsOfPages("spread:1");
    EXPECT_EQ(busySecondsOfPages("spread:1"), spread) << "a seed draws the same times again";
    EXPECT_NE(busySecondsOfPages("spread:2"), spread);
    EXPECT_NE(busySecondsOfPages("spread:1", true), spread) << "each module draws its own times";
    EXPECT_GT(spread, 64 * 0.0005 * 0.8);
    EXPECT_LT(spread, 64 * 0.0005 * 1.5);
    EXPECT_NE(spread, 64 * 0.0005);
}

TEST(simStrict, PacingCountsFromTheChannelsOwnOpen) {
    useEnvironment({{"VORNA_SIM_SPEED", "1"}});
    std::uint32_t count = 0;
    FT_CreateDeviceInfoList(&count);  // the world starts here
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Channel channel;
    const auto started = std::chrono::steady_clock::now();
    channel.erase(kSubsectorErase, 0);  // 0.25 s of virtual time
    channel.waitReady();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200))
        << "an idle time before the open must not make the work run ahead";
}

TEST(simStrict, TmsCommandsTakeALengthAndADataByte) {
    for (const std::uint8_t opcode : {0x4A, 0x4B, 0x6A, 0x6B, 0x6E, 0x6F}) {
        SCOPED_TRACE(opcode);
        useEnvironment();
        Channel channel;
        // TMS (chip select) stays high for one clock; data out follows bit 7, low here.
        channel.write({opcode, 0x00, 0x01, kReadLowPins, kSendImmediate});
        const bool reads = (opcode & 0x20) != 0;
        const std::uint8_t pins = 0xFC;  // chip select and control high, data out low, inputs high
        EXPECT_EQ(channel.read(reads ? 2 : 1), reads ? (Bytes{0x80, pins}) : (Bytes{pins}));
    }
}

}  // namespace
