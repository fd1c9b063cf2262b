// The D2XX entry points over libftdi1 and libusb: the device list as FTDI's driver
// builds it (one entry per channel), and the calls the tool makes, with D2XX's
// meaning. Whatever the tool does not call answers FT_NOT_SUPPORTED.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
// The project's version in D2XX's 0x00MMmmbb form.
constexpr std::uint32_t kLibraryVersion = VORNA_VERSION_MAJOR << 16 | VORNA_VERSION_MINOR << 8 | VORNA_VERSION_PATCH;
// LocId as FTDI's Linux library makes it: bus << 12 | address << 4 | interface + 1.
constexpr int kLocIdBusShift = 12;
constexpr int kLocIdAddressShift = 4;

// One channel as D2XX lists it.
struct Listed {
    std::uint8_t bus;
    std::uint8_t address;
    std::size_t channel;
    std::string description;
    std::string serial;
    std::uint32_t locId;
};

// An open channel: libftdi's context and the read kept in flight, whose bytes wait
// on the host, which is how a queue status can be answered (libftdi has no such query).
// The device is opened in the channel's own libusb context, so its transfers complete
// only in its own event handling, in the thread that holds its lock: calls on two
// channels never wait for each other.
struct Channel {
    std::mutex lock;  // held through every call on the channel, blocking ones included
    bool closed = false;
    ftdi_context* ftdi = nullptr;
    std::size_t listIndex = 0;
    InStream in;
    std::size_t inTransferSize = kDefaultInTransferSize;
    std::uint32_t readTimeoutMs = 0;
    bool failed = false;  // the device answered an error: a pulled cable stays pulled
};

// The device list and the open channels: held only while they are looked at or
// changed, never through a channel's USB calls. A call that needs both takes its
// channel's lock first.
std::mutex listLock;
ftdi_context* lister = nullptr;  // lists the devices
ftdi_device_list* found = nullptr;
std::vector<Listed> listed;
std::vector<std::shared_ptr<Channel>> open;

ftdi_context* listingContext() {
    if (lister == nullptr) lister = ftdi_new();
    return lister;
}

bool isOpen(std::size_t index) {
    return std::any_of(open.begin(), open.end(), [index](const auto& c) { return c->listIndex == index; });
}

// A call on one open channel: the channel's own lock, held until the call returns.
class ChannelCall {
public:
    explicit ChannelCall(FT_HANDLE handle) {
        {
            std::lock_guard<std::mutex> guard(listLock);
            const auto at = std::find_if(open.begin(), open.end(), [handle](const auto& c) { return c.get() == handle; });
            if (at != open.end()) channel_ = *at;
        }
        if (channel_ == nullptr) return;
        held_ = std::unique_lock<std::mutex>(channel_->lock);
        if (channel_->closed) channel_.reset();  // closed while this call waited
    }
    // Null for a handle that names no open channel.
    Channel* get() const { return channel_.get(); }

private:
    std::shared_ptr<Channel> channel_;
    std::unique_lock<std::mutex> held_;
};

FT_STATUS buildList() {
    ftdi_list_free(&found);
    listed.clear();
    ftdi_context* ftdi = listingContext();
    if (ftdi == nullptr) return FT_INSUFFICIENT_RESOURCES;
    const int count = ftdi_usb_find_all(ftdi, &found, kVendorFtdi, kProductFt2232h);
    if (count < 0) return FT_OTHER_ERROR;
    for (ftdi_device_list* node = found; node != nullptr; node = node->next) {
        const std::uint8_t bus = libusb_get_bus_number(node->dev);
        const std::uint8_t address = libusb_get_device_address(node->dev);
        char manufacturer[kStringLength] = {};
        char product[kStringLength] = {};
        char serial[kStringLength] = {};
        // Strings that cannot be read (no access to the device) stay empty, as in D2XX.
        ftdi_usb_get_strings2(ftdi, node->dev, manufacturer, kStringLength, product, kStringLength, serial,
                              kStringLength);
        const std::uint32_t location = static_cast<std::uint32_t>(bus) << kLocIdBusShift |
                                       static_cast<std::uint32_t>(address) << kLocIdAddressShift;
        for (std::size_t c = 0; c < kChannels; ++c) {
            const char letter = static_cast<char>('A' + c);
            listed.push_back({bus, address, c, std::string(product) + ' ' + letter, std::string(serial) + letter,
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
    for (const auto& channel : open) {
        if (channel->listIndex == i) node.ftHandle = channel.get();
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
    if (code < 0 || !channel.in.start(channel.ftdi->usb_ctx, channel.ftdi, channel.inTransferSize)) {
        channel.failed = true;
    }
    return channel.failed ? FT_IO_ERROR : FT_OK;
}

// Opens a listed channel in a libftdi context, and so a libusb context, of its own.
bool openChannel(Channel& channel, const Listed& entry) {
    channel.ftdi = ftdi_new();
    const ftdi_interface interface = entry.channel == 0 ? INTERFACE_A : INTERFACE_B;
    // libftdi detaches the kernel's serial driver from this interface while it is open.
    if (channel.ftdi != nullptr && ftdi_set_interface(channel.ftdi, interface) >= 0 &&
        ftdi_usb_open_bus_addr(channel.ftdi, entry.bus, entry.address) >= 0 &&
        channel.in.start(channel.ftdi->usb_ctx, channel.ftdi, channel.inTransferSize)) {
        return true;
    }
    channel.in.stop();
    if (channel.ftdi) ftdi_free(channel.ftdi);  // closes the device if it was opened
    channel.ftdi = nullptr;
    return false;
}

// Any libftdi failure on an open channel: the nearest D2XX status is an I/O error.
FT_STATUS result(Channel& channel, int code) {
    if (code >= 0) return FT_OK;
    channel.failed = true;
    return FT_IO_ERROR;
}

// Opens the listed channel `choose` names (called with the list locked), or answers
// why not.
template <typename Choose>
FT_STATUS openListed(Choose choose, FT_HANDLE* handle) {
    auto channel = std::make_shared<Channel>();
    const std::lock_guard<std::mutex> held(channel->lock);  // before any other call can find it
    Listed entry;
    {
        std::lock_guard<std::mutex> guard(listLock);
        const std::optional<std::size_t> index = choose();
        if (!index) return FT_DEVICE_NOT_FOUND;
        if (isOpen(*index)) return FT_DEVICE_NOT_OPENED;
        channel->listIndex = *index;
        entry = listed[*index];
        open.push_back(channel);  // taken while it opens
    }
    if (!openChannel(*channel, entry)) {
        channel->closed = true;
        std::lock_guard<std::mutex> guard(listLock);
        open.erase(std::find(open.begin(), open.end(), channel));
        return FT_DEVICE_NOT_OPENED;
    }
    *handle = channel.get();
    return FT_OK;
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_CreateDeviceInfoList(std::uint32_t* numDevices) {
    std::lock_guard<std::mutex> guard(listLock);
    if (numDevices == nullptr) return FT_INVALID_PARAMETER;
    *numDevices = 0;
    const FT_STATUS status = buildList();
    if (status == FT_OK) *numDevices = static_cast<std::uint32_t>(listed.size());
    return status;
}

FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* numDevices) {
    std::lock_guard<std::mutex> guard(listLock);
    if (list == nullptr || numDevices == nullptr) return FT_INVALID_PARAMETER;
    for (std::size_t i = 0; i < listed.size(); ++i) list[i] = nodeFor(i);
    *numDevices = static_cast<std::uint32_t>(listed.size());
    return FT_OK;
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                        std::uint32_t* id, std::uint32_t* locId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    std::lock_guard<std::mutex> guard(listLock);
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
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    return openListed([deviceNumber]() -> std::optional<std::size_t> {
        if (listed.empty()) buildList();
        if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= listed.size()) return std::nullopt;
        return static_cast<std::size_t>(deviceNumber);
    }, handle);
}

// The channel the serial, the description or the location names, found in a list
// read afresh when the one held does not have it.
FT_STATUS FT_API FT_OpenEx(void* arg1, std::uint32_t flags, FT_HANDLE* handle) {
    if (handle == nullptr) return FT_INVALID_PARAMETER;
    *handle = nullptr;
    const bool byText = flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION;
    if ((byText && arg1 == nullptr) || (!byText && flags != FT_OPEN_BY_LOCATION)) return FT_INVALID_PARAMETER;
    const auto matches = [arg1, flags](const Listed& entry) {
        if (flags == FT_OPEN_BY_SERIAL_NUMBER) return entry.serial == static_cast<const char*>(arg1);
        if (flags == FT_OPEN_BY_DESCRIPTION) return entry.description == static_cast<const char*>(arg1);
        return entry.locId == static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg1));
    };
    return openListed([&matches]() -> std::optional<std::size_t> {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0 || listed.empty()) buildList();
            const auto found = std::find_if(listed.begin(), listed.end(), matches);
            if (found != listed.end()) return static_cast<std::size_t>(found - listed.begin());
        }
        return std::nullopt;
    }, handle);
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    const bool failed = channel->failed;
    channel->in.stop();
    ftdi_usb_close(channel->ftdi);
    ftdi_free(channel->ftdi);
    channel->ftdi = nullptr;
    channel->closed = true;
    {
        std::lock_guard<std::mutex> guard(listLock);
        open.erase(std::find_if(open.begin(), open.end(), [channel](const auto& c) { return c.get() == channel; }));
    }
    return failed ? FT_IO_ERROR : FT_OK;
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    if (written) *written = 0;
    const ChannelCall call(handle);
    Channel* channel = call.get();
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
    if (received) *received = 0;
    const ChannelCall call(handle);
    Channel* channel = call.get();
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
    if (rxBytes) *rxBytes = 0;
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (rxBytes == nullptr) return FT_INVALID_PARAMETER;
    if (const FT_STATUS status = readAhead(*channel); status != FT_OK) return status;
    *rxBytes = static_cast<std::uint32_t>(channel->in.bytes().size());
    return FT_OK;
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (mask & FT_PURGE_RX) {
        const FT_STATUS status = withReadsStopped(*channel, [channel] { return ftdi_tciflush(channel->ftdi); });
        if (status != FT_OK) return status;
    }
    return (mask & FT_PURGE_TX) ? result(*channel, ftdi_tcoflush(channel->ftdi)) : FT_OK;
}

FT_STATUS FT_API FT_ResetDevice(FT_HANDLE handle) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    return withReadsStopped(*channel, [channel] { return ftdi_usb_reset(channel->ftdi); });
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    return result(*channel, ftdi_set_bitmode(channel->ftdi, mask, mode));
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latency) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (latency == 0) return FT_INVALID_PARAMETER;
    return result(*channel, ftdi_set_latency_timer(channel->ftdi, latency));
}

FT_STATUS FT_API FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inTransferSize, std::uint32_t outTransferSize) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (inTransferSize > 0 && inTransferSize != channel->inTransferSize) {
        // The next transfer in flight has the new size; what the last one carried stays.
        channel->in.stop();
        channel->inTransferSize = inTransferSize;
        if (!channel->in.start(channel->ftdi->usb_ctx, channel->ftdi, inTransferSize)) return result(*channel, -1);
    }
    return outTransferSize ? result(*channel, ftdi_write_data_set_chunksize(channel->ftdi, outTransferSize)) : FT_OK;
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeout, std::uint32_t writeTimeout) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    channel->readTimeoutMs = readTimeout;
    if (writeTimeout > 0) channel->ftdi->usb_write_timeout = static_cast<int>(writeTimeout);
    return FT_OK;
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar, std::uint8_t eventCharEnabled,
                             std::uint8_t errorChar, std::uint8_t errorCharEnabled) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    int code = ftdi_set_event_char(channel->ftdi, eventChar, eventCharEnabled);
    if (code >= 0) code = ftdi_set_error_char(channel->ftdi, errorChar, errorCharEnabled);
    return result(*channel, code);
}

FT_STATUS FT_API FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flowControl, std::uint8_t xonChar,
                                   std::uint8_t xoffChar) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    // D2XX's flow-control values are libftdi's: 0, 0x0100 RTS/CTS, 0x0200 DTR/DSR, 0x0400 XON/XOFF.
    if (flowControl == FT_FLOW_XON_XOFF) return result(*channel, ftdi_setflowctrl_xonxoff(channel->ftdi, xonChar, xoffChar));
    return result(*channel, ftdi_setflowctrl(channel->ftdi, flowControl));
}

// An open channel's type, ID, serial number and description, as its list entry has them.
FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* device, std::uint32_t* id, char* serialNumber,
                                  char* description, void*) {
    const ChannelCall call(handle);
    Channel* channel = call.get();
    if (channel == nullptr) return FT_INVALID_HANDLE;
    if (!device || !id || !serialNumber || !description) return FT_INVALID_PARAMETER;
    FT_DEVICE_LIST_INFO_NODE node;
    {
        std::lock_guard<std::mutex> guard(listLock);
        node = nodeFor(channel->listIndex);
    }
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
