// The device list and handles, as FT_CreateDeviceInfoList, FT_GetDeviceInfoList,
// FT_GetDeviceInfoDetail, FT_Open and FT_Close show them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "sim_client.h"
#include "tests/test_files.h"

using simtest::useEnvironment;

namespace {

std::vector<FT_DEVICE_LIST_INFO_NODE> deviceList() {
    std::uint32_t count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    if (count > 0) {
        EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
    }
    EXPECT_EQ(count, nodes.size());
    return nodes;
}

std::vector<std::string> descriptions() {
    std::vector<std::string> texts;
    for (const auto& node : deviceList()) texts.emplace_back(node.Description);
    return texts;
}

TEST(simDeviceList, DefaultIsOneFt2232hModuleWithTwoChannels) {
    useEnvironment();
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 2u);
    const char* expected[] = {"Vorna Kintex 7 FPGA Module A", "Vorna Kintex 7 FPGA Module B"};
    const char* serials[] = {"VK000001A", "VK000001B"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(nodes[i].Description, expected[i]);
        EXPECT_STREQ(nodes[i].SerialNumber, serials[i]);
        EXPECT_EQ(nodes[i].Type, 6u);
        EXPECT_EQ(nodes[i].ID, 0x04036010u);
        EXPECT_EQ(nodes[i].Flags, 2u);
        EXPECT_EQ(nodes[i].ftHandle, nullptr);
    }
    // As FTDI's Linux library gives it: bus 1, address 2, interface 1 and 2.
    EXPECT_EQ(nodes[0].LocId, 0x1021u);
    EXPECT_EQ(nodes[1].LocId, 0x1022u);
}

TEST(simDeviceList, OpenChannelIsFlaggedWithItsHandle) {
    useEnvironment();
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    const auto nodes = deviceList();
    EXPECT_EQ(nodes[0].Flags, 2u);
    EXPECT_EQ(nodes[1].Flags, 3u);
    EXPECT_EQ(nodes[1].ftHandle, handle);
}

TEST(simDeviceList, EnvironmentListsOneChannelPerDescription) {
    struct Case {
        const char* devices;
        std::vector<std::string> expected;
    };
    const std::string tooLong(80, 'x');
    const Case cases[] = {
        {"", {}},
        {"Only one", {"Only one"}},
        {"Vorna Kintex 7 FPGA Module A;USB Serial Port;Vorna Kintex 7 FPGA Module A",
         {"Vorna Kintex 7 FPGA Module A", "USB Serial Port", "Vorna Kintex 7 FPGA Module A"}},
        {"a;;b", {"a", "", "b"}},
        {tooLong.c_str(), {std::string(63, 'x')}},
    };
    for (const Case& list : cases) {
        SCOPED_TRACE(list.devices);
        useEnvironment({{"VORNA_SIM_DEVICES", list.devices}});
        EXPECT_EQ(descriptions(), list.expected);
    }
}

TEST(simDeviceList, ManyChannelsEachWithItsOwnFlash) {
    std::string devices;
    for (int i = 0; i < 40; ++i) devices += (i ? ";" : "") + std::string("Channel ") + std::to_string(i);
    useEnvironment({{"VORNA_SIM_DEVICES", devices}});
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 40u);
    EXPECT_STREQ(nodes[39].Description, "Channel 39");
    EXPECT_STREQ(nodes[39].SerialNumber, "VK000020B");

    simtest::Channel first(0);
    first.program(0, {0x12});
    simtest::Channel last(39);
    EXPECT_EQ(last.readFlash(0, 1), simtest::Bytes{0xFF});
    EXPECT_EQ(first.readFlash(0, 1), simtest::Bytes{0x12});
}

TEST(simDeviceList, InfoListFillsOnlyTheSnapshotsRecords) {
    useEnvironment();
    std::uint32_t count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count + 1);
    std::memset(&nodes[count], 0x5A, sizeof nodes[count]);
    std::uint32_t filled = 99;
    ASSERT_EQ(FT_GetDeviceInfoList(nodes.data(), &filled), FT_OK);
    EXPECT_EQ(filled, count);
    EXPECT_EQ(nodes[count].Flags, 0x5A5A5A5Au);
}

TEST(simDeviceList, InfoDetailReadsTheSnapshot) {
    useEnvironment();
    std::uint32_t count = 0, flags = 0, type = 0, id = 0, locId = 0;
    char serial[16] = {}, description[64] = {};
    FT_HANDLE handle = &count;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(FT_GetDeviceInfoDetail(1, &flags, &type, &id, &locId, serial, description, &handle), FT_OK);
    EXPECT_STREQ(description, "Vorna Kintex 7 FPGA Module B");
    EXPECT_STREQ(serial, "VK000001B");
    EXPECT_EQ(type, 6u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(FT_GetDeviceInfoDetail(2, &flags, &type, &id, &locId, serial, description, &handle),
              FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_GetDeviceInfoDetail(0, nullptr, &type, &id, &locId, serial, description, &handle),
              FT_INVALID_PARAMETER);
}

TEST(simDeviceList, OpenRefusals) {
    useEnvironment();
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(-1, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(2, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(0, nullptr), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    FT_HANDLE second = nullptr;
    EXPECT_EQ(FT_Open(0, &second), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(second, nullptr);
}

TEST(simDeviceList, NoDevicesMeansNothingToOpen) {
    useEnvironment({{"VORNA_SIM_DEVICES", ""}});
    FT_HANDLE handle = nullptr;
    EXPECT_TRUE(deviceList().empty());
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_FOUND);
}

TEST(simDeviceList, OpenExFindsBySerialDescriptionOrLocation) {
    useEnvironment();
    const auto nodes = deviceList();
    FT_HANDLE handle = nullptr;
    char serial[] = "VK000001B";
    ASSERT_EQ(FT_OpenEx(serial, 1, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    char description[] = "Vorna Kintex 7 FPGA Module A";
    ASSERT_EQ(FT_OpenEx(description, 2, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{nodes[1].LocId}), 4, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    char unknown[] = "nobody";
    EXPECT_EQ(FT_OpenEx(unknown, 2, &handle), FT_DEVICE_NOT_FOUND);
}

TEST(simDeviceList, ClosedHandleIsNeverValidAgain) {
    useEnvironment();
    FT_HANDLE first = nullptr, second = nullptr;
    ASSERT_EQ(FT_Open(0, &first), FT_OK);
    ASSERT_EQ(FT_Close(first), FT_OK);
    EXPECT_EQ(FT_Close(first), FT_INVALID_HANDLE);
    ASSERT_EQ(FT_Open(0, &second), FT_OK);
    EXPECT_NE(second, first);
    std::uint32_t queued = 0;
    EXPECT_EQ(FT_GetQueueStatus(first, &queued), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_GetQueueStatus(second, &queued), FT_OK);
}

// Every entry point that takes a handle, called with one that names nothing.
using HandleCall = std::function<FT_STATUS(FT_HANDLE)>;

std::vector<HandleCall> handleCalls() {
    static std::uint8_t buffer[8];
    static std::uint32_t word;
    static std::int32_t port;
    static FT_DEVICE device;
    static char text[64];
    return {
        [](FT_HANDLE h) { return FT_Close(h); },
        [](FT_HANDLE h) { return FT_Read(h, buffer, 1, &word); },
        [](FT_HANDLE h) { return FT_Write(h, buffer, 1, &word); },
        [](FT_HANDLE h) { return FT_SetBaudRate(h, 9600); },
        [](FT_HANDLE h) { return FT_SetDivisor(h, 1); },
        [](FT_HANDLE h) { return FT_SetDataCharacteristics(h, 8, 0, 0); },
        [](FT_HANDLE h) { return FT_SetTimeouts(h, 0, 5000); },
        [](FT_HANDLE h) { return FT_SetFlowControl(h, 0x0100, 0, 0); },
        [](FT_HANDLE h) { return FT_SetDtr(h); },
        [](FT_HANDLE h) { return FT_ClrDtr(h); },
        [](FT_HANDLE h) { return FT_SetRts(h); },
        [](FT_HANDLE h) { return FT_ClrRts(h); },
        [](FT_HANDLE h) { return FT_GetModemStatus(h, &word); },
        [](FT_HANDLE h) { return FT_GetQueueStatus(h, &word); },
        [](FT_HANDLE h) { return FT_GetDeviceInfo(h, &device, &word, text, text, nullptr); },
        [](FT_HANDLE h) { return FT_GetDriverVersion(h, &word); },
        [](FT_HANDLE h) { return FT_GetComPortNumber(h, &port); },
        [](FT_HANDLE h) { return FT_GetStatus(h, &word, &word, &word); },
        [](FT_HANDLE h) { return FT_SetEventNotification(h, 1, nullptr); },
        [](FT_HANDLE h) { return FT_SetChars(h, 0, 0, 0, 0); },
        [](FT_HANDLE h) { return FT_SetBreakOn(h); },
        [](FT_HANDLE h) { return FT_SetBreakOff(h); },
        [](FT_HANDLE h) { return FT_Purge(h, 3); },
        [](FT_HANDLE h) { return FT_ResetDevice(h); },
        [](FT_HANDLE h) { return FT_ResetPort(h); },
        [](FT_HANDLE h) { return FT_CyclePort(h); },
        [](FT_HANDLE h) { return FT_SetResetPipeRetryCount(h, 5); },
        [](FT_HANDLE h) { return FT_StopInTask(h); },
        [](FT_HANDLE h) { return FT_RestartInTask(h); },
        [](FT_HANDLE h) { return FT_SetDeadmanTimeout(h, 5000); },
        [](FT_HANDLE h) { return FT_SetBitMode(h, 0, 2); },
        [](FT_HANDLE h) { return FT_SetUSBParameters(h, 65536, 65535); },
        [](FT_HANDLE h) { return FT_SetLatencyTimer(h, 1); },
    };
}

TEST(simDeviceList, EveryHandleCallRefusesNullUnknownAndClosedHandles) {
    useEnvironment();
    FT_HANDLE closed = nullptr;
    ASSERT_EQ(FT_Open(0, &closed), FT_OK);
    ASSERT_EQ(FT_Close(closed), FT_OK);
    int unknown = 0;
    for (FT_HANDLE bad : {FT_HANDLE{nullptr}, FT_HANDLE{&unknown}, closed}) {
        for (const auto& call : handleCalls()) EXPECT_EQ(call(bad), FT_INVALID_HANDLE);
    }
}

TEST(simDeviceList, ResolvedOnlyCallsAnswerSensibly) {
    useEnvironment();
    simtest::Channel channel;
    std::uint32_t version = 0, modem = 1;
    std::int32_t port = 0;
    FT_DEVICE device = 0;
    char serial[16] = {}, description[64] = {};
    EXPECT_EQ(FT_GetLibraryVersion(&version), FT_OK);
    EXPECT_NE(version, 0u);
    EXPECT_EQ(FT_GetLibraryVersion(nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_GetDeviceInfo(channel.handle(), &device, &version, serial, description, nullptr), FT_OK);
    EXPECT_EQ(device, 6u);
    EXPECT_STREQ(description, "Vorna Kintex 7 FPGA Module A");
    EXPECT_EQ(FT_GetComPortNumber(channel.handle(), &port), FT_OK);
    EXPECT_EQ(port, -1);
    EXPECT_EQ(FT_GetModemStatus(channel.handle(), &modem), FT_OK);
    EXPECT_EQ(FT_GetModemStatus(channel.handle(), nullptr), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBaudRate(channel.handle(), 0), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(FT_Rescan(), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_Reload(0x0403, 0x6010), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_SetBitMode(channel.handle(), 0, 0x03), FT_INVALID_PARAMETER);
}

}  // namespace

// With ftdi_sio bound (VORNA_SIM_SERIAL_DRIVER=bound), FTDI's library cannot claim the
// interfaces: it lists each one as open, of unknown type, without strings or location,
// and cannot open it.
TEST(simDeviceList, TheSerialDriverHidesTheChannelsFromD2xx) {
    useEnvironment({{"VORNA_SIM_SERIAL_DRIVER", "bound"}});
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 2u);
    for (const auto& node : nodes) {
        EXPECT_EQ(node.Flags, 1u);
        EXPECT_EQ(node.Type, 3u);
        EXPECT_EQ(node.ID, 0u);
        EXPECT_EQ(node.LocId, 0u);
        EXPECT_STREQ(node.SerialNumber, "");
        EXPECT_STREQ(node.Description, "");
    }
    FT_HANDLE handle = nullptr;
    EXPECT_EQ(FT_Open(0, &handle), FT_DEVICE_NOT_OPENED);
    char serial[] = "VK000001A";
    EXPECT_EQ(FT_OpenEx(serial, 1, &handle), FT_DEVICE_NOT_FOUND);
    useEnvironment({{"VORNA_SIM_SERIAL_DRIVER", "unloaded"}});
    EXPECT_EQ(deviceList()[0].Type, 6u);
}

std::vector<std::string> serials() {
    std::vector<std::string> texts;
    for (const auto& node : deviceList()) texts.emplace_back(node.SerialNumber);
    return texts;
}

// Modules come and go while the process runs: a pulled-out module leaves the list, its
// handle answers FT_IO_ERROR until closed, and plugged in again it is a new device,
// powered up afresh, that keeps what its flash holds.
TEST(simDeviceList, ThePlugFileBringsModulesAndTakesThemAway) {
    const std::string plugged = simtest::freshPath("plugged");
    useEnvironment({{"VORNA_SIM_DEVICES", "M A;M B;M A;M B;M A;M B"}, {"VORNA_SIM_PLUGGED", plugged}});
    EXPECT_TRUE(deviceList().empty()) << "no file: nothing plugged in";
    replaceFile(plugged, "2");
    EXPECT_EQ(serials(), (std::vector<std::string>{"VK000002A", "VK000002B"}));
    simtest::Channel second(0);
    second.program(0x1000, {0x5A});
    second.writeEnable();
    replaceFile(plugged, "1,2\n3");
    EXPECT_EQ(serials().size(), 6u);
    EXPECT_EQ(second.status(), simtest::kWel) << "the module stayed in";

    replaceFile(plugged, "1 3");
    EXPECT_EQ(serials(), (std::vector<std::string>{"VK000001A", "VK000001B", "VK000003A", "VK000003B"}));
    std::uint32_t word = 0;
    std::uint8_t byte = 0x80;
    EXPECT_EQ(FT_Write(second.handle(), &byte, 1, &word), FT_IO_ERROR);
    EXPECT_EQ(FT_GetQueueStatus(second.handle(), &word), FT_IO_ERROR);

    replaceFile(plugged, "1 2 3");
    EXPECT_EQ(FT_Write(second.handle(), &byte, 1, &word), FT_IO_ERROR) << "an old handle stays dead";
    simtest::Channel again(2);
    EXPECT_EQ(again.status(), 0) << "powered up afresh: no write enable";
    EXPECT_EQ(again.readFlash(0x1000, 1), simtest::Bytes{0x5A});
    EXPECT_EQ(FT_Close(second.handle()), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(second.handle()), FT_INVALID_HANDLE);
}
