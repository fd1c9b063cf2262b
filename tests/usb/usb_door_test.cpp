// The emulated module as a libusb client sees it: the FT2232H's descriptors, FTDI's
// vendor requests, bulk packets with their status bytes, the latency timer, time-outs,
// the kernel's serial driver, one owner per channel, and faults at this door.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_files.h"
#include "tests/usb/usb_client.h"

extern "C" double vornaSimVirtualSeconds(void);
extern "C" void vornaSimReset(void);

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace usbtest;
// Chip select low, read ID (0x9F) out, three bytes in, send immediate, chip select high.
const Bytes kReadIdCommand = {0x86, 0x00, 0x00, 0x80, 0xF2, 0x8B, 0x11, 0x00, 0x00, 0x9F,
                              0x20, 0x02, 0x00, 0x87, 0x80, 0xFA, 0x8B};

// A fresh world for each test process, with the given faults.
class UsbDoor : public ::testing::Test {
protected:
    void open(const std::string& faults = "", bool detach = true) {
        setenv("VORNA_SIM_FAULTS", faults.c_str(), 1);
        unsetenv("VORNA_SIM_DEVICES");
        unsetenv("VORNA_SIM_FLASH_DIR");
        ASSERT_EQ(libusb_init(&context), 0);
        libusb_device** list = nullptr;
        ASSERT_EQ(libusb_get_device_list(context, &list), 1);
        device = list[0];
        ASSERT_EQ(libusb_open(device, &handle), 0);
        libusb_free_device_list(list, 1);
        if (!detach) return;
        ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
        ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
        ASSERT_EQ(vendor(kSetBitMode, kMpsse | 0x0B), 0);
    }
    void TearDown() override {
        if (handle) libusb_close(handle);
        if (context) libusb_exit(context);
    }

    int vendor(std::uint8_t request, std::uint16_t value) {
        return libusb_control_transfer(handle, kVendorOut, request, value, kInterfaceA, nullptr, 0, kTimeoutMs);
    }
    int write(const Bytes& bytes) {
        int moved = 0;
        const int status = libusb_bulk_transfer(handle, kOutA, const_cast<unsigned char*>(bytes.data()),
                                                static_cast<int>(bytes.size()), &moved, kTimeoutMs);
        return status == 0 ? moved : status;
    }
    Bytes read(int length, unsigned int timeout = kTimeoutMs, int* status = nullptr) {
        Bytes bytes(static_cast<std::size_t>(length));
        int moved = 0;
        const int result = libusb_bulk_transfer(handle, kInA, bytes.data(), length, &moved, timeout);
        if (status) *status = result;
        bytes.resize(static_cast<std::size_t>(moved));
        return bytes;
    }

    libusb_context* context = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
};

TEST_F(UsbDoor, DescriptorsAreAnFt2232hs) {
    open("", false);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &d), 0);
    EXPECT_EQ(d.idVendor, 0x0403);
    EXPECT_EQ(d.idProduct, 0x6010);
    EXPECT_EQ(d.bcdDevice, 0x0700);
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.bNumConfigurations, 1);
    EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_HIGH);

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 2);
    const unsigned char endpoints[2][2] = {{0x81, 0x02}, {0x83, 0x04}};
    for (int i = 0; i < 2; ++i) {
        const libusb_interface_descriptor& alternate = config->interface[i].altsetting[0];
        EXPECT_EQ(alternate.bInterfaceNumber, i);
        ASSERT_EQ(alternate.bNumEndpoints, 2);
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(alternate.endpoint[e].bEndpointAddress, endpoints[i][e]);
            EXPECT_EQ(alternate.endpoint[e].bmAttributes, LIBUSB_TRANSFER_TYPE_BULK);
            EXPECT_EQ(alternate.endpoint[e].wMaxPacketSize, 512);
        }
    }
    libusb_free_config_descriptor(config);

    const struct {
        std::uint8_t index;
        const char* text;
    } strings[] = {{d.iManufacturer, "FTDI"}, {d.iProduct, "Vorna Kintex 7 FPGA Module"}, {d.iSerialNumber, "VK000001"}};
    for (const auto& s : strings) {
        unsigned char text[64] = {};
        EXPECT_GT(libusb_get_string_descriptor_ascii(handle, s.index, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char*>(text), s.text);
    }
    // What libusb_get_descriptor sends on the wire gets the same answer.
    unsigned char raw[18] = {};
    EXPECT_EQ(libusb_get_descriptor(handle, LIBUSB_DT_DEVICE, 0, raw, sizeof raw), 18);
    EXPECT_EQ(raw[8] | raw[9] << 8, 0x0403);

    const std::uint8_t address = libusb_get_device_address(device);
    libusb_device** again = nullptr;
    ASSERT_EQ(libusb_get_device_list(context, &again), 1);
    EXPECT_EQ(again[0], device);
    EXPECT_EQ(libusb_get_device_address(again[0]), address) << "bus number and address are stable";
    libusb_free_device_list(again, 1);
}

TEST_F(UsbDoor, TheSerialDriverHoldsEachInterfaceUntilDetached) {
    open("", false);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 1);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 0);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(handle, 1), 1) << "interface B is still the driver's";
    EXPECT_EQ(libusb_set_auto_detach_kernel_driver(handle, 1), 0);
    EXPECT_EQ(libusb_claim_interface(handle, 1), 0);
}

// A machine without ftdi_sio: nothing holds the interfaces and nothing can be attached.
TEST_F(UsbDoor, WithoutTheSerialDriverEveryInterfaceIsFree) {
    setenv("VORNA_SIM_SERIAL_DRIVER", "unloaded", 1);
    open("", false);
    unsetenv("VORNA_SIM_SERIAL_DRIVER");
    EXPECT_EQ(libusb_kernel_driver_active(handle, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(handle, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 1), LIBUSB_ERROR_NOT_FOUND);
}

// Another program, started now before this one touches the module: once told to go
// on, it exits with whether the serial driver holds interface A.
struct OtherProgram {
    OtherProgram() {
        if (::pipe(go) != 0) return;
        pid = fork();
        if (pid != 0) return;
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) std::_Exit(3);
        libusb_context* other = nullptr;
        libusb_init(&other);
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(other, 0x0403, 0x6010);
        std::_Exit(handle == nullptr ? 2 : libusb_kernel_driver_active(handle, 0));
    }
    int driverActive() {
        const char byte = 1;
        if (::write(go[1], &byte, 1) != 1) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int go[2] = {-1, -1};
    pid_t pid = -1;
};

// As on Linux, a detach lasts until the module is plugged in again: for other programs
// too when they share the flash folder; a power cycle binds the driver again.
TEST_F(UsbDoor, ADetachLastsUntilTheModuleIsPluggedInAgain) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vorna-driver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    setenv("VORNA_SIM_FLASH_DIR", folder.c_str(), 1);
    OtherProgram afterDetach, afterPowerCycle;
    ASSERT_EQ(libusb_init(&context), 0);
    handle = libusb_open_device_with_vid_pid(context, 0x0403, 0x6010);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    libusb_close(handle);
    handle = nullptr;
    EXPECT_EQ(afterDetach.driverActive(), 0) << "still detached for the next program";
    vornaSimReset();  // a power cycle: plugged in again
    EXPECT_EQ(afterPowerCycle.driverActive(), 1);
    unsetenv("VORNA_SIM_FLASH_DIR");
    std::filesystem::remove_all(folder);
}

// A programmed EEPROM, as the descriptors' strings say: FTDI's checksum in the last
// word, the strings as string descriptors; writing it is refused, not pretended.
TEST_F(UsbDoor, TheEepromHoldsTheModulesStringsWithItsChecksum) {
    open("", false);
    Bytes image;
    for (std::uint16_t word = 0; word < 128; ++word) {
        unsigned char pair[2] = {};
        ASSERT_EQ(libusb_control_transfer(handle, kVendorIn, 0x90, 0, word, pair, 2, kTimeoutMs), 2);
        image.insert(image.end(), pair, pair + 2);
    }
    std::uint16_t checksum = 0xAAAA;
    for (std::size_t i = 0; i + 2 < image.size(); i += 2) {
        checksum ^= static_cast<std::uint16_t>(image[i] | image[i + 1] << 8);
        checksum = static_cast<std::uint16_t>(checksum << 1 | checksum >> 15);
    }
    EXPECT_EQ(image[254] | image[255] << 8, checksum);
    EXPECT_EQ(image[2] | image[3] << 8, 0x0403);
    EXPECT_EQ(image[4] | image[5] << 8, 0x6010);
    const auto text = [&](std::size_t pointer) {
        std::string out;
        for (std::size_t i = image[pointer] + 2u; i < image[pointer] + image[pointer + 1]; i += 2) out += char(image[i]);
        return out;
    };
    EXPECT_EQ(text(0x0E), "FTDI");
    EXPECT_EQ(text(0x10), "Vorna Kintex 7 FPGA Module");
    EXPECT_EQ(text(0x12), "VK000001");
    EXPECT_EQ(libusb_control_transfer(handle, kVendorOut, 0x91, 0x1234, 0, nullptr, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_control_transfer(handle, kVendorOut, 0x92, 0, 0, nullptr, 0, kTimeoutMs), LIBUSB_ERROR_PIPE);
}

// The standard requests a high-speed device must answer (lsusb -v asks them all).
TEST_F(UsbDoor, AnswersTheStandardRequestsOfAHighSpeedDevice) {
    open("", false);
    unsigned char bytes[64] = {};
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 0x00, 0, 0, bytes, 2, kTimeoutMs), 2) << "GET_STATUS";
    EXPECT_EQ(bytes[0] | bytes[1], 0) << "bus powered, no remote wake-up";
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, 0x08, 0, 0, bytes, 1, kTimeoutMs), 1) << "GET_CONFIGURATION";
    EXPECT_EQ(bytes[0], 1);
    ASSERT_EQ(libusb_control_transfer(handle, 0x80, 0x06, 0x0600, 0, bytes, 10, kTimeoutMs), 10) << "qualifier";
    EXPECT_EQ(bytes[1], 6);
    EXPECT_EQ(bytes[7], 64) << "control packets";
    EXPECT_EQ(bytes[8], 1) << "one configuration";
    ASSERT_EQ(libusb_control_transfer(handle, 0x80, 0x06, 0x0700, 0, bytes, 64, kTimeoutMs), 55) << "other speed";
    EXPECT_EQ(bytes[1], 7);
    EXPECT_EQ(bytes[18 + 4] | bytes[18 + 5] << 8, 64) << "bulk packets at full speed";
}

TEST_F(UsbDoor, PacketsCarryTheModemStatusFirst) {
    open();
    ASSERT_EQ(write(kReadIdCommand), static_cast<int>(kReadIdCommand.size()));
    EXPECT_EQ(read(512), (Bytes{0x32, 0x60, 0x20, 0xBA, 0x18}));

    // 600 bytes of flash: one full packet (2 + 510), then 2 + 90.
    Bytes readFlash = {0x80, 0xF2, 0x8B, 0x11, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x20, 0x57, 0x02, 0x87, 0x80, 0xFA, 0x8B};
    ASSERT_EQ(write(readFlash), static_cast<int>(readFlash.size()));
    const Bytes packets = read(1024);
    ASSERT_EQ(packets.size(), 604u);
    EXPECT_EQ(packets[0], 0x32);
    EXPECT_EQ(packets[512], 0x32);
    EXPECT_EQ(packets[513], 0x60);
    EXPECT_EQ(packets[2], 0xFF) << "an erased flash";
}

TEST_F(UsbDoor, WithNothingToSendTheLatencyTimerSendsTheStatusAlone) {
    open();
    ASSERT_EQ(vendor(kSetLatency, 5), 0);
    unsigned char latency = 0;
    EXPECT_EQ(libusb_control_transfer(handle, kVendorIn, kGetLatency, 0, kInterfaceA, &latency, 1, kTimeoutMs), 1);
    EXPECT_EQ(latency, 5);
    double before = vornaSimVirtualSeconds();
    EXPECT_EQ(read(512), (Bytes{0x32, 0x60}));
    EXPECT_NEAR(vornaSimVirtualSeconds() - before, 0.005, 0.0002);

    // A time-out shorter than the latency timer ends the transfer empty, on the virtual clock.
    int status = 0;
    before = vornaSimVirtualSeconds();
    EXPECT_TRUE(read(512, 2, &status).empty());
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_NEAR(vornaSimVirtualSeconds() - before, 0.002, 0.0002);
}

TEST_F(UsbDoor, PurgeDropsWhatWaitsForTheHost) {
    open();
    ASSERT_EQ(write(kReadIdCommand), static_cast<int>(kReadIdCommand.size()));
    ASSERT_EQ(vendor(kReset, 1), 0);  // what the chip received from the host: nothing waits there
    EXPECT_EQ(read(512), (Bytes{0x32, 0x60, 0x20, 0xBA, 0x18}));
    ASSERT_EQ(write(kReadIdCommand), static_cast<int>(kReadIdCommand.size()));
    ASSERT_EQ(vendor(kReset, 2), 0);  // what waits to go to the host
    EXPECT_EQ(read(512), (Bytes{0x32, 0x60}));
}

struct FaultCase {
    const char* name;
    std::string faults;
    int writeStatus;   // what the bulk OUT of the read-ID command returns
    bool listed;       // whether the module is still in the device list after it
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class UsbFault : public UsbDoor, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UsbFault, EachKindAtThisDoor) {
    open(GetParam().faults);
    EXPECT_EQ(write(kReadIdCommand), GetParam().writeStatus);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(context, &list), GetParam().listed ? 1 : 0);
    libusb_free_device_list(list, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Run, UsbFault,
    ::testing::Values(FaultCase{"failing_transfer", "libusb_bulk_transfer#1=LIBUSB_ERROR_IO", LIBUSB_ERROR_IO, true},
                      FaultCase{"short_transfer", "libusb_bulk_transfer#1=short", 8, true},
                      // init, list, open, detach, claim, bit mode: the 7th call finds the cable pulled
                      FaultCase{"unplugged", "unplug#7", LIBUSB_ERROR_NO_DEVICE, false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDoor, AChannelHasOneOwnerAcrossProcesses) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("vorna-usb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    setenv("VORNA_SIM_FLASH_DIR", folder.c_str(), 1);
    ASSERT_EQ(libusb_init(&context), 0);
    handle = libusb_open_device_with_vid_pid(context, 0x0403, 0x6010);
    ASSERT_NE(handle, nullptr);
    libusb_set_auto_detach_kernel_driver(handle, 1);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    const pid_t child = fork();
    if (child == 0) {
        vornaSimReset();  // a world of this process's own, as another program would have
        libusb_context* other = nullptr;
        libusb_init(&other);
        libusb_device_handle* second = libusb_open_device_with_vid_pid(other, 0x0403, 0x6010);
        libusb_set_auto_detach_kernel_driver(second, 1);
        std::_Exit(libusb_claim_interface(second, 0) == LIBUSB_ERROR_BUSY ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second claim must be refused";
    libusb_close(handle);
    handle = nullptr;
    std::filesystem::remove_all(folder);
}

}  // namespace

// Pulled out, the module leaves the bus: its handle answers LIBUSB_ERROR_NO_DEVICE
// for good; plugged in again it is listed, opened and claimed anew.
TEST_F(UsbDoor, APulledOutModuleIsGoneUntilPluggedInAgain) {
    const std::filesystem::path plugged =
        std::filesystem::temp_directory_path() / ("vorna-plugged-" + std::to_string(::getpid()));
    replaceFile(plugged, "1");
    setenv("VORNA_SIM_PLUGGED", plugged.c_str(), 1);
    vornaSimReset();
    open();
    EXPECT_EQ(write(kReadIdCommand), static_cast<int>(kReadIdCommand.size()));
    replaceFile(plugged, "");
    EXPECT_EQ(write(kReadIdCommand), LIBUSB_ERROR_NO_DEVICE);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(context, &list), 0);
    libusb_free_device_list(list, 1);

    replaceFile(plugged, "1");
    EXPECT_EQ(write(kReadIdCommand), LIBUSB_ERROR_NO_DEVICE) << "an old handle stays dead";
    ASSERT_EQ(libusb_get_device_list(context, &list), 1);
    libusb_device_handle* fresh = nullptr;
    ASSERT_EQ(libusb_open(list[0], &fresh), 0);
    libusb_free_device_list(list, 1);
    EXPECT_EQ(libusb_kernel_driver_active(fresh, 0), 1) << "the serial driver is bound again";
    ASSERT_EQ(libusb_detach_kernel_driver(fresh, 0), 0);
    EXPECT_EQ(libusb_claim_interface(fresh, 0), 0);
    EXPECT_EQ(libusb_release_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(fresh);
    unsetenv("VORNA_SIM_PLUGGED");
    std::filesystem::remove(plugged);
}
