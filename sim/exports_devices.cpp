// D2XX entry points about the device list, opening and closing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/call.h"
#include "sim/exports.h"

using vornasim::Call;
using vornasim::Channel;
using vornasim::EntryPoint;
using vornasim::Sim;

namespace {

constexpr std::uint32_t kOpenBySerialNumber = 1;
constexpr std::uint32_t kOpenByDescription = 2;
constexpr std::uint32_t kOpenByLocation = 4;
constexpr std::uint32_t kLibraryVersion = 0x00010427;  // 1.4.27, in D2XX's 0x00MMmmbb form
constexpr std::uint32_t kDriverVersion = 0x00010427;
constexpr std::int32_t kNoComPort = -1;

// The first query takes a snapshot if there is none, and later ones reuse it, so indexes keep
// their meaning between calls. The reference points into the simulator and is to be used only
// while the Call holds the lock.
const std::vector<FT_DEVICE_LIST_INFO_NODE>& snapshotOf(Sim& sim) {
    if (!sim.haveSnapshot()) sim.takeSnapshot();
    return sim.snapshot();
}

// What `key` means depends on `flags`: a C string for serial and description, but for a location
// the number itself, carried in the pointer and never dereferenced. FT_OpenEx has refused other
// flags and null texts before this runs, which is why the default case can stand for the location.
bool matches(const Channel& channel, void* key, std::uint32_t flags) {
    switch (flags) {
    case kOpenBySerialNumber: return std::strcmp(static_cast<const char*>(key), channel.identity.serial.c_str()) == 0;
    case kOpenByDescription:
        return std::strcmp(static_cast<const char*>(key), channel.identity.description.c_str()) == 0;
    default: return reinterpret_cast<std::uintptr_t>(key) == channel.identity.locId;
    }
}

}  // namespace

FT_STATUS FT_API FT_CreateDeviceInfoList(std::uint32_t* numDevices) {
    Call call(EntryPoint::FT_CreateDeviceInfoList);
    // The count is zeroed on failure, so a caller that ignores the status loops over nothing, and
    // the trace line keeps its count field.
    if (call.failsOnDemand() || numDevices == nullptr) {
        if (numDevices) *numDevices = 0;
        call.traceNumbers({0});
        return call.finish(call.failsOnDemand() ? call.demandedStatus() : FT_INVALID_PARAMETER);
    }
    // Always a new snapshot, even if one exists; this is how a caller refreshes the list that the
    // two info functions below read.
    call.sim().takeSnapshot();
    *numDevices = static_cast<std::uint32_t>(call.sim().snapshot().size());
    call.traceNumbers({*numDevices});
    return call.finish(FT_OK);
}

FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* numDevices) {
    Call call(EntryPoint::FT_GetDeviceInfoList);
    if (call.failsOnDemand() || list == nullptr || numDevices == nullptr) {
        if (numDevices) *numDevices = 0;
        call.traceNumbers({0});
        return call.finish(call.failsOnDemand() ? call.demandedStatus() : FT_INVALID_PARAMETER);
    }
    const auto& snapshot = snapshotOf(call.sim());
    // The count is output only and is not read as a capacity, so the caller's array must have room
    // for the whole snapshot.
    std::copy(snapshot.begin(), snapshot.end(), list);
    *numDevices = static_cast<std::uint32_t>(snapshot.size());
    call.traceNumbers({*numDevices});
    return call.finish(FT_OK);
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(std::uint32_t index, std::uint32_t* flags, std::uint32_t* type,
                                        std::uint32_t* id, std::uint32_t* locId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    Call call(EntryPoint::FT_GetDeviceInfoDetail);
    // Traced before any check, so failed calls show their index too.
    call.traceNumbers({index});
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    // All seven outputs are required, and none is written until the index has been checked as
    // well.
    if (!flags || !type || !id || !locId || !serialNumber || !description || !handle) {
        return call.finish(FT_INVALID_PARAMETER);
    }
    const auto& snapshot = snapshotOf(call.sim());
    if (index >= snapshot.size()) return call.finish(FT_DEVICE_NOT_FOUND);
    const FT_DEVICE_LIST_INFO_NODE& node = snapshot[index];
    *flags = node.Flags;
    *type = node.Type;
    *id = node.ID;
    *locId = node.LocId;
    // The whole fixed-size array is copied, not just the text up to its NUL, so the caller's
    // buffer must be that large however short the serial is. The same holds for the description.
    std::memcpy(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
    std::memcpy(description, node.Description, sizeof node.Description);
    *handle = node.ftHandle;
    return call.finish(FT_OK);
}

FT_STATUS FT_API FT_Open(int deviceNumber, FT_HANDLE* handle) {
    Call call(EntryPoint::FT_Open);
    call.traceNumbers({deviceNumber});
    // Cleared ahead of every check, so no failure leaves an old handle value with the caller.
    if (handle) *handle = nullptr;
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (handle == nullptr) return call.finish(FT_INVALID_PARAMETER);
    Sim& sim = call.sim();
    // The number counts the channels visible now, not the entries of the snapshot. With two
    // visible, 0 and 1 are accepted, while 2 and -1 give FT_DEVICE_NOT_FOUND.
    const std::vector<Channel*> visible = sim.visibleChannels();
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= visible.size()) {
        return call.finish(FT_DEVICE_NOT_FOUND);
    }
    Channel& channel = *visible[static_cast<std::size_t>(deviceNumber)];
    // FTDI's library cannot claim an interface the serial driver holds.
    if (sim.d2xxBlockedByDriver(channel)) return call.finish(FT_DEVICE_NOT_OPENED);
    return call.finish(sim.open(channel, handle));
}

FT_STATUS FT_API FT_OpenEx(void* arg1, std::uint32_t flags, FT_HANDLE* handle) {
    Call call(EntryPoint::FT_OpenEx);
    // Only a location is a meaningful number. For the other flags the argument is a memory address
    // that can change from run to run and would make traces differ.
    if (flags == kOpenByLocation) {
        call.traceNumbers({flags, static_cast<long long>(reinterpret_cast<std::uintptr_t>(arg1))});
    } else {
        call.traceNumbers({flags});
    }
    if (handle) *handle = nullptr;
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    // The flags must equal one value exactly: 1 and 2 combined make 3, which is refused.
    const bool byText = flags == kOpenBySerialNumber || flags == kOpenByDescription;
    if (handle == nullptr || (byText && arg1 == nullptr) || (!byText && flags != kOpenByLocation)) {
        return call.finish(FT_INVALID_PARAMETER);
    }
    Sim& sim = call.sim();
    for (Channel* channel : sim.visibleChannels()) {
        // A channel the serial driver holds shows no serial, description or location.
        if (sim.d2xxBlockedByDriver(*channel)) continue;
        // The first match decides, whatever sim.open() answers. When several channels share a
        // serial or description, the later ones can't be reached by it unless the earlier ones are
        // held by the driver.
        if (matches(*channel, arg1, flags)) return call.finish(sim.open(*channel, handle));
    }
    // A channel held by the serial driver ends here as not found, whereas FT_Open reports it as
    // not opened.
    return call.finish(FT_DEVICE_NOT_FOUND);
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    Call call(EntryPoint::FT_Close);
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    // The handle is looked up directly rather than through call.channel(), which would answer
    // FT_IO_ERROR for an unplugged cable before the channel could be closed. It also means that
    // closing consults no module fault and is not paced.
    Channel* channel = call.sim().channelFor(handle);
    if (channel == nullptr && call.sim().isDeadHandle(handle)) {
        // Its module was pulled out and the channel closed with it: the handle goes now.
        call.sim().forgetDeadHandle(handle);
        return call.finish(FT_IO_ERROR);
    }
    if (channel == nullptr) return call.finish(FT_INVALID_HANDLE);
    // A pulled cable still lets the host let go of the handle.
    const bool unplugged = call.sim().faults.unplugged();
    // The channel is closed in either case; being unplugged changes only the status.
    call.sim().close(*channel);
    return call.finish(unplugged ? FT_IO_ERROR : FT_OK);
}

FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* device, std::uint32_t* id, char* serialNumber,
                                  char* description, void*) {
    Call call(EntryPoint::FT_GetDeviceInfo);
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    Channel* channel = nullptr;
    // The handle is judged before the output pointers, so a closed handle with null pointers gives
    // FT_INVALID_HANDLE.
    if (const FT_STATUS status = call.channel(handle, channel); status != FT_OK) return call.finish(status);
    if (!device || !id || !serialNumber || !description) return call.finish(FT_INVALID_PARAMETER);
    // Made from the open channel itself, so it doesn't depend on a snapshot having been taken.
    const FT_DEVICE_LIST_INFO_NODE node = call.sim().infoNode(*channel);
    *device = node.Type;
    *id = node.ID;
    std::memcpy(serialNumber, node.SerialNumber, sizeof node.SerialNumber);
    std::memcpy(description, node.Description, sizeof node.Description);
    return call.finish(FT_OK);
}

FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE handle, std::uint32_t* version) {
    Call call(EntryPoint::FT_GetDriverVersion);
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    Channel* channel = nullptr;
    // The answer is a constant, yet the handle must still be valid and its module present.
    if (const FT_STATUS status = call.channel(handle, channel); status != FT_OK) return call.finish(status);
    if (version == nullptr) return call.finish(FT_INVALID_PARAMETER);
    *version = kDriverVersion;
    return call.finish(FT_OK);
}

FT_STATUS FT_API FT_GetLibraryVersion(std::uint32_t* version) {
    // No handle is involved, so no module fault applies and finish() has nothing to pace.
    Call call(EntryPoint::FT_GetLibraryVersion);
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (version == nullptr) return call.finish(FT_INVALID_PARAMETER);
    *version = kLibraryVersion;
    return call.finish(FT_OK);
}

FT_STATUS FT_API FT_GetComPortNumber(FT_HANDLE handle, std::int32_t* comPortNumber) {
    Call call(EntryPoint::FT_GetComPortNumber);
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    Channel* channel = nullptr;
    if (const FT_STATUS status = call.channel(handle, channel); status != FT_OK) return call.finish(status);
    if (comPortNumber == nullptr) return call.finish(FT_INVALID_PARAMETER);
    *comPortNumber = kNoComPort;  // D2XX channels have no virtual COM port
    return call.finish(FT_OK);
}

// Re-enumeration belongs to the Windows driver.
FT_STATUS FT_API FT_Rescan() {
    Call call(EntryPoint::FT_Rescan);
    // A demanded status takes the place of the usual refusal.
    return call.finish(call.failsOnDemand() ? call.demandedStatus() : FT_NOT_SUPPORTED);
}

FT_STATUS FT_API FT_Reload(std::uint16_t vendorId, std::uint16_t productId) {
    Call call(EntryPoint::FT_Reload);
    // The two ids go into the trace and have no other effect.
    call.traceNumbers({vendorId, productId});
    return call.finish(call.failsOnDemand() ? call.demandedStatus() : FT_NOT_SUPPORTED);
}

FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle) {
    // Handle errors come first: FT_NOT_SUPPORTED is returned only for an open handle whose module
    // doesn't fail.
    return vornasim::handleOnlyCall(EntryPoint::FT_ResetPort, handle, {}, FT_NOT_SUPPORTED);
}

FT_STATUS FT_API FT_CyclePort(FT_HANDLE handle) {
    return vornasim::handleOnlyCall(EntryPoint::FT_CyclePort, handle, {}, FT_NOT_SUPPORTED);
}
