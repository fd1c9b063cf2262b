// The D2XX entry points over libftdi1 and libusb: the device list as FTDI's driver
// builds it (one entry per channel), and the calls the tool makes, with D2XX's
// meaning. Whatever the tool does not call answers FT_NOT_SUPPORTED.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "d2xx/ftd2xx_api.h"
#include "d2xx_ftdi/in_stream.h"

#define VORNA_EXPORT extern "C" __attribute__((visibility("default")))
#define VORNA_DECLARE_ENTRY(name, params) VORNA_EXPORT FT_STATUS FT_API name params;
VORNA_D2XX_ENTRY_POINTS(VORNA_DECLARE_ENTRY)
#undef VORNA_DECLARE_ENTRY

namespace {

constexpr int kVendorFtdi = 0x0403;
constexpr int kProductFt2232h = 0x6010;
constexpr std::uint32_t kIdFt2232h = 0x04036010;
constexpr std::size_t kChannels = 2;  // A and B
constexpr int kStringLength = 64;
constexpr std::size_t kDefaultInTransferSize = 4096;  // D2XX's until FT_SetUSBParameters
constexpr std::uint32_t kLibraryVersion = 0x00010000;  // 1.0.0 in D2XX's 0x00MMmmbb form
// LocId as FTDI's Linux library makes it: bus << 12 | address << 4 | interface + 1.
constexpr int kLocIdBusShift = 12;
constexpr int kLocIdAddressShift = 4;

// One channel as D2XX lists it.
struct Listed {
    libusb_device* device;
    std::size_t channel;
    std::string description;
    std::string serial;
    std::uint32_t locId;
};

// An open channel: libftdi's context and the read kept in flight, whose bytes wait
// on the host, which is how a queue status can be answered (libftdi has no such query).
struct Channel {
    ftdi_context* ftdi = nullptr;
    std::size_t listIndex = 0;
    InStream in;
    std::size_t inTransferSize = kDefaultInTransferSize;
    std::uint32_t readTimeoutMs = 0;
    bool failed = false;  // the device answered an error: a pulled cable stays pulled
};

std::mutex lock;
// Lists the devices. Each device belongs to the libusb context it was listed in, so
// the open channels' transfers complete in this context's event handling.
ftdi_context* lister = nullptr;
ftdi_device_list* found = nullptr;
std::vector<Listed> listed;
std::vector<Channel*> open;

ftdi_context* listingContext() {
    if (lister == nullptr) lister = ftdi_new();
    return lister;
}

bool isOpen(std::size_t index) {
    return std::any_of(open.begin(), open.end(), [index](const Channel* c) { return c->listIndex == index; });
}

Channel* channelOf(FT_HANDLE handle) {
    const auto at = std::find(open.begin(), open.end(), static_cast<Channel*>(handle));
    return at == open.end() ? nullptr : *at;
}

FT_STATUS buildList() {
    ftdi_list_free(&found);
    listed.clear();
    ftdi_context* ftdi = listingContext();
    if (ftdi == nullptr) return FT_INSUFFICIENT_RESOURCES;
    const int count = ftdi_usb_find_all(ftdi, &found, kVendorFtdi, kProductFt2232h);
    if (count < 0) return FT_OTHER_ERROR;
    for (ftdi_device_list* node = found; node != nullptr; node = node->next) {
        char manufacturer[kStringLength] = {};
        char product[kStringLength] = {};
        char serial[kStringLength] = {};
        // Strings that cannot be read (no access to the device) stay empty, as in D2XX.
        ftdi_usb_get_strings2(ftdi, node->dev, manufacturer, kStringLength, product, kStringLength, serial,
                              kStringLength);
        const std::uint32_t location =
            static_cast<std::uint32_t>(libusb_get_bus_number(node->dev)) << kLocIdBusShift |
            static_cast<std::uint32_t>(libusb_get_device_address(node->dev)) << kLocIdAddressShift;
        for (std::size_t c = 0; c < kChannels; ++c) {
            const char letter = static_cast<char>('A' + c);
            listed.push_back({node->dev, c, std::string(product) + ' ' + letter, std::string(serial) + letter,
                              location | static_cast<std::uint32_t>(c + 1)});
        }
    }
    return FT_OK;
}

template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// The D2XX record of listed channel i.
FT_DEVICE_LIST_INFO_NODE nodeFor(std::size_t i) {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Flags = FT_FLAGS_HISPEED | (isOpen(i) ? FT_FLAGS_OPENED : 0u);
    node.Type = FT_DEVICE_2232H;
    node.ID = kIdFt2232h;
    node.LocId = listed[i].locId;
    copyText(node.SerialNumber, listed[i].serial);
    copyText(node.Description, listed[i].description);
    for (Channel* channel : open) {
        if (channel->listIndex == i) node.ftHandle = channel;
    }
    return node;
}

// Lets in what the chip has sent, waiting up to `wait` for it.
FT_STATUS readAhead(Channel& channel, std::chrono::microseconds wait = {}) {
    if (!channel.in.poll(wait) || channel.in.failed()) {
        channel.failed = true;
        return FT_IO_ERROR;
    }
    return FT_OK;
}

// Runs a request that clears the chip's receive buffer with no read in flight, so
// that no byte from before it is taken for one after it, and drops what the host kept.
template <typename Request>
FT_STATUS withReadsStopped(Channel& channel, Request request) {
    channel.in.stop();
    channel.in.bytes().clear();
    const int code = request();
    if (code < 0 || !channel.in.start(lister->usb_ctx, channel.ftdi, channel.inTransferSize)) channel.failed = true;
    return channel.failed ? FT_IO_ERROR : FT_OK;
}

// Any libftdi failure on an open channel: the nearest D2XX status is an I/O error.
FT_STATUS result(Channel& channel, int code) {
    if (code >= 0) return FT_OK;
    channel.failed = true;
    return FT_IO_ERROR;
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_CreateDeviceInfoList(std::uint32_t* numDevices) {
    std::lock_guard<std::mutex> guard(lock);
    if (numDevices == nullptr) return FT_INVALID_PARAMETER;
    *numDevices = 0;
    const FT_STATUS status = buildList();
    if (status == FT_OK) *numDevices = static_cast<std::uint32_t>(listed.size());
    return status;
}

FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* numDevices) {
    std::lock_guard<std::mutex> guard(lock);
    if (list == nullptr || numDevices == nullptr) return FT_INVALID_PARAMETER;
    for (std::size_t i = 0; i < listed.size(); ++i) list[i] = nodeFor(i);
    *numDevices = static_cast<std::uint32_t>(listed.size());
    return FT_OK;
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                        std::uint32_t* id, std::uint32_t* locId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    std::lock_guard<std::mutex> guard(lock);
    if (index >= listed.size()) return FT_DEVICE_NOT_FOUND;
    if (!flags || !type || !id || !locId || !serialNumber || !description || !handle) return FT_INVALID_PARAMETER;
    const FT_DEVICE_LIST_INFO_NODE node = nodeFor(index);
    *flags = node.Flags;
    *type = node.Type;
    *id = node.ID;
    *locId = node.LocId;
    std::memcpy(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
    std::memcpy(description, node.Description, sizeof node.Description);
    *handle = node.ftHandle;
    return FT_OK;
}

FT_STATUS FT_API FT_Open(int deviceNumber, FT_HANDLE* handle) {
    std::lock_guard<std::mutex> guard(lock);
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    if (listed.empty()) buildList();
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= listed.size()) return FT_DEVICE_NOT_FOUND;
    const std::size_t index = static_cast<std::size_t>(deviceNumber);
    if (isOpen(index)) return FT_DEVICE_NOT_OPENED;
    auto* channel = new Channel;
    channel->listIndex = index;
    channel->ftdi = ftdi_new();
    const ftdi_interface interface = listed[index].channel == 0 ? INTERFACE_A : INTERFACE_B;
    // libftdi detaches the kernel's serial driver from this interface while it is open.
    if (channel->ftdi == nullptr || ftdi_set_interface(channel->ftdi, interface) < 0 ||
        ftdi_usb_open_dev(channel->ftdi, listed[index].device) < 0 ||
        !channel->in.start(lister->usb_ctx, channel->ftdi, channel->inTransferSize)) {
        channel->in.stop();
        if (channel->ftdi) ftdi_free(channel->ftdi);  // closes the device if it was opened
        delete channel;
        return FT_DEVICE_NOT_OPENED;
    }
    open.push_back(channel);
    *handle = channel;
    return FT_OK;
}

FT_STATUS FT_API FT_OpenEx(void*, std::uint32_t, FT_HANDLE* handle) {
    if (handle) *handle = nullptr;
    return FT_NOT_SUPPORTED;
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    const bool failed = channel->failed;
    channel->in.stop();
    ftdi_usb_close(channel->ftdi);
    ftdi_free(channel->ftdi);
    open.erase(std::find(open.begin(), open.end(), channel));
    delete channel;
    return failed ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    std::lock_guard<std::mutex> guard(lock);
    if (written) *written = 0;
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (written == nullptr || (buffer == nullptr && toWrite > 0)) return FT_INVALID_PARAMETER;
    if (toWrite == 0) return FT_OK;
    const int done = ftdi_write_data(channel->ftdi, static_cast<const unsigned char*>(buffer), static_cast<int>(toWrite));
    if (done < 0) return result(*channel, done);
    *written = static_cast<std::uint32_t>(done);
    return FT_OK;
}

// D2XX's FT_Read waits for the bytes asked for, or until the read time-out runs
// out (0: one look at what has come).
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead, std::uint32_t* received) {
    std::lock_guard<std::mutex> guard(lock);
    if (received) *received = 0;
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (received == nullptr || (buffer == nullptr && toRead > 0)) return FT_INVALID_PARAMETER;
    std::deque<std::uint8_t>& bytes = channel->in.bytes();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(channel->readTimeoutMs);
    while (bytes.size() < toRead) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (const FT_STATUS status = readAhead(*channel, std::max(left, {})); status != FT_OK) return status;
        if (left.count() <= 0) break;
    }
    const std::size_t n = std::min<std::size_t>(toRead, bytes.size());
    std::copy_n(bytes.begin(), n, static_cast<std::uint8_t*>(buffer));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
    *received = static_cast<std::uint32_t>(n);
    return FT_OK;
}

FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    std::lock_guard<std::mutex> guard(lock);
    if (rxBytes) *rxBytes = 0;
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (rxBytes == nullptr) return FT_INVALID_PARAMETER;
    if (const FT_STATUS status = readAhead(*channel); status != FT_OK) return status;
    *rxBytes = static_cast<std::uint32_t>(channel->in.bytes().size());
    return FT_OK;
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (mask & FT_PURGE_RX) {
        const FT_STATUS status = withReadsStopped(*channel, [channel] { return ftdi_tciflush(channel->ftdi); });
        if (status != FT_OK) return status;
    }
    return (mask & FT_PURGE_TX) ? result(*channel, ftdi_tcoflush(channel->ftdi)) : FT_OK;
}

FT_STATUS FT_API FT_ResetDevice(FT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    return withReadsStopped(*channel, [channel] { return ftdi_usb_reset(channel->ftdi); });
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    return result(*channel, ftdi_set_bitmode(channel->ftdi, mask, mode));
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latency) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (latency == 0) return FT_INVALID_PARAMETER;
    return result(*channel, ftdi_set_latency_timer(channel->ftdi, latency));
}

FT_STATUS FT_API FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inTransferSize, std::uint32_t outTransferSize) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (inTransferSize > 0 && inTransferSize != channel->inTransferSize) {
        // The next transfer in flight has the new size; what the last one carried stays.
        channel->in.stop();
        channel->inTransferSize = inTransferSize;
        if (!channel->in.start(lister->usb_ctx, channel->ftdi, inTransferSize)) return result(*channel, -1);
    }
    return outTransferSize ? result(*channel, ftdi_write_data_set_chunksize(channel->ftdi, outTransferSize)) : FT_OK;
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeout, std::uint32_t writeTimeout) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    channel->readTimeoutMs = readTimeout;
    if (writeTimeout > 0) channel->ftdi->usb_write_timeout = static_cast<int>(writeTimeout);
    return FT_OK;
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar, std::uint8_t eventCharEnabled,
                             std::uint8_t errorChar, std::uint8_t errorCharEnabled) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    int code = ftdi_set_event_char(channel->ftdi, eventChar, eventCharEnabled);
    if (code >= 0) code = ftdi_set_error_char(channel->ftdi, errorChar, errorCharEnabled);
    return result(*channel, code);
}

FT_STATUS FT_API FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flowControl, std::uint8_t xonChar,
                                   std::uint8_t xoffChar) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    // D2XX's flow-control values are libftdi's: 0, 0x0100 RTS/CTS, 0x0200 DTR/DSR, 0x0400 XON/XOFF.
    if (flowControl == FT_FLOW_XON_XOFF) return result(*channel, ftdi_setflowctrl_xonxoff(channel->ftdi, xonChar, xoffChar));
    return result(*channel, ftdi_setflowctrl(channel->ftdi, flowControl));
}

// An open channel's type, ID, serial number and description, as its list entry has them.
FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* device, std::uint32_t* id, char* serialNumber,
                                  char* description, void*) {
    std::lock_guard<std::mutex> guard(lock);
    Channel* channel = channelOf(handle);
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (!device || !id || !serialNumber || !description) return FT_INVALID_PARAMETER;
    const FT_DEVICE_LIST_INFO_NODE node = nodeFor(channel->listIndex);
    *device = node.Type;
    *id = node.ID;
    std::memcpy(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
    std::memcpy(description, node.Description, sizeof node.Description);
    return FT_OK;
}

FT_STATUS FT_API FT_GetLibraryVersion(std::uint32_t* version) {
    if (version == nullptr) return FT_INVALID_PARAMETER;
    *version = kLibraryVersion;
    return FT_OK;
}

// Not used by the tool.
FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE, std::uint32_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetDivisor(FT_HANDLE, std::uint16_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetDtr(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_ClrDtr(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetRts(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_ClrRts(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_GetModemStatus(FT_HANDLE, std::uint32_t*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE, std::uint32_t*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_GetComPortNumber(FT_HANDLE, std::int32_t*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_GetStatus(FT_HANDLE, std::uint32_t*, std::uint32_t*, std::uint32_t*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetEventNotification(FT_HANDLE, std::uint32_t, void*) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetBreakOn(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetBreakOff(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_ResetPort(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_CyclePort(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_Rescan() { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_Reload(std::uint16_t, std::uint16_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetResetPipeRetryCount(FT_HANDLE, std::uint32_t) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_StopInTask(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_RestartInTask(FT_HANDLE) { return FT_NOT_SUPPORTED; }
FT_STATUS FT_API FT_SetDeadmanTimeout(FT_HANDLE, std::uint32_t) { return FT_NOT_SUPPORTED; }

}  // extern "C"
