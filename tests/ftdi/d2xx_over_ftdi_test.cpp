// The D2XX calls the tool makes, answered by our libftd2xx.so over Debian's libftdi1
// and libusb, here the emulated module's USB door: the device list from the USB
// strings, opening a channel, reads that wait, the queue, a pulled cable, and whole
// Program runs giving what they give through FTDI's own door.
#include <dlfcn.h>

#include <chrono>

#include "tests/e2e/program_run.h"
#include "tests/engine/image_files.h"

namespace {

class OverLibftdi : public ProgramRun {
protected:
    // The D2XX library the programmer loaded: ours over libftdi, first on the path.
    template <typename F>
    F entry(const char* name) {
        void* library = dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD);
        return reinterpret_cast<F>(dlsym(library, name));
    }
};

TEST_F(OverLibftdi, TheLibraryIsOursOverLibftdi) {
    start();
    void* library = dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(library, "FT_Open"), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("d2xx_ftdi"), std::string::npos) << info.dli_fname;
}

TEST_F(OverLibftdi, ListsEachChannelAsFtdisDriverDoes) {
    start("", "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;Vorna Kintex 7 FPGA Module A;"
              "Vorna Kintex 7 FPGA Module B");
    std::uint32_t count = 0;
    ASSERT_EQ(entry<FT_CreateDeviceInfoList_fn>("FT_CreateDeviceInfoList")(&count), FT_OK);
    ASSERT_EQ(count, 4u);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    ASSERT_EQ(entry<FT_GetDeviceInfoList_fn>("FT_GetDeviceInfoList")(nodes.data(), &count), FT_OK);
    const char* serials[] = {"VK000001A", "VK000001B", "VK000002A", "VK000002B"};
    for (std::uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(nodes[i].Description), std::string("Vorna Kintex 7 FPGA Module ") + "AB"[i % 2]);
        EXPECT_STREQ(nodes[i].SerialNumber, serials[i]);
        EXPECT_EQ(nodes[i].Type, 6u);
        EXPECT_EQ(nodes[i].ID, 0x04036010u);
        EXPECT_EQ(nodes[i].Flags, std::uint32_t{FT_FLAGS_HISPEED});
        // bus << 12 | address << 4 | interface + 1, as FTDI's library and our emulator give it
        EXPECT_EQ(nodes[i].LocId, 0x1021u + i / 2 * 0x10 + i % 2);
    }
    ASSERT_EQ(programmer->scanDevices(), 0u);
    EXPECT_EQ(programmer.devices, (Strings{"Vorna Kintex 7 FPGA Module  0", "Vorna Kintex 7 FPGA Module  2"}));
}

TEST_F(OverLibftdi, OpensChannelAWhileBIsBusy) {
    start();
    std::uint32_t count = 0;
    entry<FT_CreateDeviceInfoList_fn>("FT_CreateDeviceInfoList")(&count);
    FT_HANDLE b = nullptr;
    FT_HANDLE a = nullptr;
    const auto open = entry<FT_Open_fn>("FT_Open");
    ASSERT_EQ(open(1, &b), FT_OK);
    EXPECT_EQ(open(1, &a), FT_DEVICE_NOT_OPENED) << "one owner per channel";
    ASSERT_EQ(open(0, &a), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(2);
    entry<FT_GetDeviceInfoList_fn>("FT_GetDeviceInfoList")(nodes.data(), &count);
    EXPECT_EQ(nodes[0].Flags & FT_FLAGS_OPENED, std::uint32_t{FT_FLAGS_OPENED});
    EXPECT_EQ(entry<FT_Close_fn>("FT_Close")(a), FT_OK);
    EXPECT_EQ(entry<FT_Close_fn>("FT_Close")(b), FT_OK);
}

TEST_F(OverLibftdi, ReadsWaitForTheirBytesOrTheTimeOut) {
    openFirstModule();
    const auto queue = entry<FT_GetQueueStatus_fn>("FT_GetQueueStatus");
    const auto write = entry<FT_Write_fn>("FT_Write");
    const auto read = entry<FT_Read_fn>("FT_Read");
    FT_HANDLE handle = nullptr;
    // The programmer has the channel open; its handle is the one listed.
    std::uint32_t count = 0;
    entry<FT_CreateDeviceInfoList_fn>("FT_CreateDeviceInfoList")(&count);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    entry<FT_GetDeviceInfoList_fn>("FT_GetDeviceInfoList")(nodes.data(), &count);
    handle = nodes[0].ftHandle;
    ASSERT_NE(handle, nullptr);

    // Read ID with a send-immediate: three bytes in flight, then queued.
    std::uint8_t command[] = {0x80, 0xF2, 0x8B, 0x11, 0x00, 0x00, 0x9F, 0x20, 0x02, 0x00, 0x87, 0x80, 0xFA, 0x8B};
    std::uint32_t moved = 0;
    ASSERT_EQ(write(handle, command, sizeof command, &moved), FT_OK);
    EXPECT_EQ(moved, sizeof command);
    std::uint32_t waiting = 0;
    ASSERT_EQ(queue(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 3u);
    std::uint8_t id[8] = {};
    ASSERT_EQ(read(handle, id, 3, &moved), FT_OK);
    EXPECT_EQ(moved, 3u);
    EXPECT_EQ(hex({id, id + 3}), "20ba18");

    // Nothing more comes: the read gives up when its time-out runs out.
    ASSERT_EQ(entry<FT_SetTimeouts_fn>("FT_SetTimeouts")(handle, 100, 1000), FT_OK);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(read(handle, id, 8, &moved), FT_OK);
    EXPECT_EQ(moved, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST_F(OverLibftdi, APulledCableIsNoSuccess) {
    openFirstModule("unplug#60");
    const std::uint8_t byte = 0x55;
    FT_STATUS status = FT_OK;
    for (int i = 0; i < 100 && status == FT_OK; ++i) status = programmer->link().bus().WriteBytes(&byte, 1);
    EXPECT_EQ(status, FT_IO_ERROR);
}

// Whole runs through the open-source stack give what they give through FTDI's door.
TEST_F(OverLibftdi, ProgramRunsPlainAndFast) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        begin();
        const Bytes image = varied(200000);
        load(image);
        EXPECT_EQ(run(0, fast), 0u);
        EXPECT_TRUE(logHas("Programming completed..."));
        const Bytes content = flash();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin()));
        EXPECT_TRUE(std::all_of(content.begin() + image.size(), content.begin() + 4 * kSectorSize,
                                [](std::uint8_t b) { return b == 0xFF; }));
        EXPECT_TRUE(std::all_of(content.begin() + 4 * kSectorSize, content.end(),
                                [](std::uint8_t b) { return b == kOldContent; }));
        EXPECT_EQ(readBytes(dir / "Out.bin"), image);
    }
}

// Vivado-style files through this door too: an x4 .bit, and an .mcs holding a golden
// image at 0 that jumps to an x4 update at 8 MiB. When the control line falls, the
// module's FPGA configures what the run's last line names.
TEST_F(OverLibftdi, VivadoStyleFilesProgramAndTheFpgaBootsThem) {
    constexpr std::uint32_t kUpdate = 0x800000;
    image_files::Design x4;
    x4.width = 4;
    const Bytes update = image_files::configurationStream(x4);
    struct Case {
        const char* name;
        Bytes file;
        bool fast;
        const char* line;
        std::uint32_t from;
    };
    const Case cases[] = {
        {"design.bit", image_files::bitstream(update), false,
         "The FPGA will configure XC7K325T 'top' in x4 from 0x000000", 0},
        {"multiboot.mcs",
         image_files::asBytes(image_files::intelHex(
             {{0, image_files::configurationStream(image_files::goldenJumpingTo(kUpdate))}, {kUpdate, update}})),
         true, "The FPGA will configure XC7K325T in x4 from 0x800000 (the bitstream at 0x000000 jumps there)", kUpdate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        begin();
        ASSERT_EQ(load(c.file, c.name), 0u);
        ASSERT_EQ(run(0, c.fast), 0u);
        EXPECT_TRUE(logHas(c.line));
        const Bytes boot = readBytes(dir / "flash" / "flash0.boot");
        EXPECT_EQ(std::string(boot.begin(), boot.end()),
                  "{\"done\":true,\"from\":" + std::to_string(c.from) +
                      ",\"idcode\":\"0x03651093\",\"width\":4,\"fallback\":false,\"reason\":\"\"}\n");
    }
}

// Faults of each kind at this door, spread over a whole run: a failed, a short and
// an unplugged transfer at points across it. No hang, no false verdict, and the
// channel always closed.
TEST_F(OverLibftdi, FaultsAcrossARunNeverGiveAFalseVerdict) {
    const Bytes image = varied(600);
    begin();
    load(image);
    ASSERT_EQ(run(), 0u);
    int transfers = 0;
    int calls = 0;
    for (const TraceLine& line : trace()) {
        ++calls;
        if (line.function == "libusb_bulk_transfer") ++transfers;
    }
    ASSERT_GT(transfers, 100);
    constexpr int kPoints = 24;
    std::vector<std::string> cases = {"flash:flip@7"};
    for (int p = 1; p <= kPoints; ++p) {
        const int transfer = transfers * p / (kPoints + 1);
        cases.push_back("libusb_bulk_transfer#" + std::to_string(transfer) + "=LIBUSB_ERROR_IO");
        cases.push_back("libusb_bulk_transfer#" + std::to_string(transfer) + "=short");
        cases.push_back("unplug#" + std::to_string(calls * p / (kPoints + 1)));
    }
    tracing = false;
    for (const std::string& faults : cases) {
        SCOPED_TRACE(faults);
        begin(faults);
        load(image);
        const std::uint32_t status = run();
        const bool completed = logHas("Programming completed...");
        EXPECT_EQ(completed, status == 0u);
        if (completed) {
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash().begin()));
        }
        if (faults == "flash:flip@7") {
            EXPECT_FALSE(completed);
        }
        EXPECT_FALSE(programmer.channelOpen());
    }
}

}  // namespace
