// libusb's context, device list, descriptors, opening, interfaces and the kernel's
// serial driver, over the emulated modules.
#include <cstdlib>
#include <cstring>

#include "sim/trace.h"
#include "sim/usb/usb_door.h"

using namespace vornasim;
using namespace vornasim::usb;

namespace vornasim::usb {
namespace {

// Made at first use and never destroyed: see contextOr.
libusb_context& defaultContext() {
    static auto* context = new libusb_context;
    return *context;
}

// Keeps one device object per module in each context, so listing the same module twice gives the
// same pointer. Call with simMutex held, since the context's device list is shared.
libusb_device* deviceFor(libusb_context* ctx, std::size_t module) {
    for (const auto& device : ctx->devices) {
        if (device->module == module) return device.get();
    }
    // The list holds owning pointers, so its growth moves the owners but leaves each device where
    // it is; pointers already given to the program stay good.
    ctx->devices.push_back(std::make_unique<libusb_device>(libusb_device{ctx, module}));
    return ctx->devices.back().get();
}

// Interface number from an endpoint-free request: the interface's own number.
bool validInterface(Sim& sim, libusb_device_handle* handle, int interface) {
    // The range is checked before channelOf is asked, because channelOf only adds the number to an
    // index: a large interface number could otherwise reach a channel of a later module.
    return handle && interface >= 0 && static_cast<std::size_t>(interface) < kInterfaces &&
           channelOf(sim, handle->device, static_cast<std::size_t>(interface)) != nullptr;
}

// The checks every call on one interface starts with, as the chip and the kernel
// answer them; LIBUSB_SUCCESS when the call may go on.
int interfaceGuard(UsbCall& call, libusb_device_handle* handle, int interface) {
    // The order decides which error wins: a failure the test demands comes first, then a lost
    // module, then a bad number. Interface 9 on a module that was pulled out therefore answers
    // NO_DEVICE, not NOT_FOUND.
    if (call.failsOnDemand()) return call.demandedStatus();
    if (handleGone(call.sim(), handle)) return LIBUSB_ERROR_NO_DEVICE;
    if (!validInterface(call.sim(), handle, interface)) return LIBUSB_ERROR_NOT_FOUND;
    return LIBUSB_SUCCESS;
}

// A config descriptor and everything it points to, in one block.
struct ConfigBlock {
    // Must stay the first member: the program is given only the address of this field, and
    // libusb_free_config_descriptor casts it back to the whole block.
    libusb_config_descriptor config;
    libusb_interface interfaces[kInterfaces];
    libusb_interface_descriptor alternates[kInterfaces];
    libusb_endpoint_descriptor endpoints[kInterfaces][2];
};

}  // namespace

// For a caller that already holds simMutex, as carryOut does. lock_ stays empty, so finish neither
// unlocks nor sleeps, and the caller has to do the pacing itself after letting go of the mutex.
UsbCall::UsbCall(const char* function, LockHeld)
    : function_(function), sim_(vornasim::sim()), fault_(sim_.faults.onCall(function)) {
    sim_.beginCall();
}

// Holds simMutex from here until finish. The mutex is not recursive, so a function with a live
// UsbCall must not call another libusb function that makes one or takes the mutex itself.
UsbCall::UsbCall(const char* function)
    : lock_(simMutex()), function_(function), sim_(vornasim::sim()), fault_(sim_.faults.onCall(function)) {
    sim_.beginCall();
}

// Ends the call: writes the trace line with the status ahead of the gathered fields, then lets go
// of the lock and sleeps. It hands the status back unchanged, so callers can return its result
// directly.
int UsbCall::finish(int status) {
    if (sim_.trace.enabled()) sim_.trace.write(std::string(function_) + ' ' + std::to_string(status) + fields_);
    sim_.keepFlashes();
    // The port is shared, so its time is read while the lock is still held.
    if (paced_ != nullptr) due_ = paced_->port.pacedUntil();
    if (lock_.owns_lock()) {
        // Unlocked before the sleep, so that other threads can use the simulation while this one
        // waits for real time to catch up.
        lock_.unlock();
        sleepUntil(due_);
    }
    return status;
}

// Every caller that passes null shares the one default context, and with it one device list and
// one flight list.
libusb_context* contextOr(libusb_context* ctx) { return ctx ? ctx : &defaultContext(); }

// Keeps event handling off a context while something closes. It first asks a running handler to
// stop, then waits for the lock that handler holds through its callbacks.
EventsLock::EventsLock(libusb_context* context) : context_(context) {
    {
        std::lock_guard<std::mutex> guard(simMutex());
        if (context_->handler == std::this_thread::get_id()) {
            context_ = nullptr;  // a callback in the event handler: it holds the lock already
            return;
        }
        // Event handling stops waiting once it sees this count above zero. Without the count and
        // the wake-up, a close could block for as long as the handler's own time-out, 60 seconds
        // when it was given none.
        ++context_->closing;
        doorEvents().notify_all();
    }
    // Taken only after the block above has released simMutex: the running handler needs that mutex
    // to finish, so waiting here with it held would deadlock.
    lock_ = std::unique_lock<std::mutex>(context_->events);
}

// A null context marks the callback case, where the count was never raised and must not be
// lowered. Otherwise the count drops first, and lock_ is released after this body, as members are
// destroyed.
EventsLock::~EventsLock() {
    if (context_ == nullptr) return;
    std::lock_guard<std::mutex> guard(simMutex());
    --context_->closing;
}

// One condition variable serves all contexts and is waited on with simMutex. Wake-ups use
// notify_all because a single one could go to a thread handling another context.
std::condition_variable& doorEvents() {
    static auto* events = new std::condition_variable;  // never destroyed, as the context
    return *events;
}

// Channels are numbered module by module, so interface 1 of module 2 is at 2 * kChannelsPerModule
// + 1. Gives null past the last simulated channel; the caller must have checked the interface
// number.
Channel* channelOf(Sim& sim, const libusb_device* device, std::size_t interface) {
    const std::size_t index = device->module * kChannelsPerModule + interface;
    return index < sim.channelCount() ? &sim.channel(index) : nullptr;
}

// Presence alone is not enough: a module that is back under a new generation leaves older handles
// dead, and the program has to open it again. The handle must not be null.
bool handleGone(Sim& sim, const libusb_device_handle* handle) {
    const std::size_t module = handle->device->module;
    return !sim.modulePresent(module) || handle->generation != sim.moduleGeneration(module);
}

}  // namespace vornasim::usb

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    UsbCall call("libusb_init");
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    // With a null ctx nothing is made here, as the default context appears at its first use. A
    // demanded failure has already returned, leaving *ctx unwritten.
    if (ctx) *ctx = new libusb_context;
    return call.finish(LIBUSB_SUCCESS);
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    {
        // No event handler may still run on the context.
        const EventsLock noHandler(contextOr(ctx));
        // Made after noHandler, which takes simMutex for itself; the other way round this thread
        // would lock the mutex twice. Event handling takes the two locks in the same order.
        UsbCall call("libusb_exit");
        // Transfers still in flight are dropped without their callbacks, as libusb leaves them.
        contextOr(ctx)->inFlight.clear();
        call.finish(LIBUSB_SUCCESS);
    }
    // Deleted only after the block ends, because noHandler's destructor still writes to the
    // context and unlocks its mutex. The default context is kept for later calls.
    if (ctx && ctx != &defaultContext()) delete ctx;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    UsbCall call("libusb_get_device_list");
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (list == nullptr) return call.finish(LIBUSB_ERROR_INVALID_PARAM);
    std::vector<std::size_t> present;
    for (std::size_t m = 0; m < call.sim().moduleCount(); ++m) {
        if (call.sim().modulePresent(m)) present.push_back(m);
    }
    const std::size_t count = present.size();
    // One slot more than needed, zeroed by calloc, ends the list: two modules give three slots
    // with null in the last. With no module the program still gets an array to free.
    auto** devices = static_cast<libusb_device**>(std::calloc(count + 1, sizeof(libusb_device*)));
    for (std::size_t i = 0; i < count; ++i) {
        devices[i] = deviceFor(contextOr(ctx), present[i]);
        // The list holds one reference on each device, which libusb_free_device_list drops when
        // asked to.
        ++devices[i]->references;
    }
    *list = devices;
    call.trace(' ' + std::to_string(count));
    return call.finish(static_cast<int>(count));
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unrefDevices) {
    if (list == nullptr) return;
    // Relies on the closing null to find the end. With unrefDevices 0 the loop does not run, and
    // the program keeps the references as its own.
    for (libusb_device** device = list; unrefDevices && *device; ++device) --(*device)->references;
    std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    ++dev->references;
    return dev;
}

// Devices stay with their context until it ends, so their identity is stable.
void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev) --dev->references;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device*, libusb_device_descriptor* desc) {
    const std::vector<std::uint8_t> bytes = deviceDescriptorBytes();
    std::memcpy(desc, bytes.data(), sizeof *desc);  // the struct is the wire layout, little-endian
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device*, uint8_t index, libusb_config_descriptor** config) {
    // There is a single configuration, at index 0.
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    const std::vector<std::uint8_t> bytes = configDescriptorBytes();
    // The braces zero the whole block, so fields that are not filled below, such as the extra
    // pointers and their lengths, read as empty.
    auto* block = new ConfigBlock{};
    // Only the 9 bytes that travel on the wire are copied; the struct goes on with pointers, which
    // are set by hand.
    std::memcpy(&block->config, bytes.data(), LIBUSB_DT_CONFIG_SIZE);
    block->config.interface = block->interfaces;
    // Walks the bytes in wire order: 9 for the configuration, then for each interface 9 of its own
    // and two endpoints of 7. Interface 0 starts at 9, its endpoints at 18 and 25, and interface 1
    // at 32. configDescriptorBytes has to keep this order.
    std::size_t at = LIBUSB_DT_CONFIG_SIZE;
    for (std::size_t i = 0; i < kInterfaces; ++i) {
        libusb_interface_descriptor& alternate = block->alternates[i];
        std::memcpy(&alternate, bytes.data() + at, LIBUSB_DT_INTERFACE_SIZE);
        at += LIBUSB_DT_INTERFACE_SIZE;
        for (std::size_t e = 0; e < 2; ++e) {
            libusb_endpoint_descriptor& endpoint = block->endpoints[i][e];
            endpoint.bLength = bytes[at];
            endpoint.bDescriptorType = bytes[at + 1];
            endpoint.bEndpointAddress = bytes[at + 2];
            endpoint.bmAttributes = bytes[at + 3];
            // Low byte first, and the shift binds tighter than the or: bytes 0x00 and 0x02 give
            // 0x0200, which is 512.
            endpoint.wMaxPacketSize = static_cast<std::uint16_t>(bytes[at + 4] | bytes[at + 5] << 8);
            endpoint.bInterval = bytes[at + 6];
            at += LIBUSB_DT_ENDPOINT_SIZE;
        }
        // These pointers lead back into the same block, so one delete frees everything, and the
        // block must not be copied or moved.
        alternate.endpoint = block->endpoints[i];
        block->interfaces[i].altsetting = &alternate;
        block->interfaces[i].num_altsetting = 1;
    }
    *config = &block->config;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, libusb_config_descriptor** config) {
    return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      libusb_config_descriptor** config) {
    // The value is not the index: the configuration found at index 0 carries the value 1, which
    // libusb_get_configuration also reports.
    return value == 1 ? libusb_get_config_descriptor(dev, 0, config) : LIBUSB_ERROR_NOT_FOUND;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
    // Takes only pointers that libusb_get_config_descriptor gave out, since it frees the whole
    // ConfigBlock around them; null does nothing.
    delete reinterpret_cast<ConfigBlock*>(config);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device*) { return kBusNumber; }

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    return static_cast<uint8_t>(kFirstAddress + dev->module);
}

// Port numbers start at 1, so module 0 sits on port 1.
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) { return static_cast<uint8_t>(dev->module + 1); }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int length) {
    // The path has a single entry because each module hangs directly on the root, which is also
    // why libusb_get_parent gives null.
    if (length < 1) return LIBUSB_ERROR_OVERFLOW;
    ports[0] = libusb_get_port_number(dev);
    return 1;
}

int LIBUSB_CALL libusb_get_port_path(libusb_context*, libusb_device* dev, uint8_t* path, uint8_t length) {
    return libusb_get_port_numbers(dev, path, length);
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*) { return nullptr; }

int LIBUSB_CALL libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_HIGH; }

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char endpoint) {
    // The same four endpoints that interfaceOfEndpoint in transfers.cpp maps to interfaces; the
    // two lists must agree. 512 bytes is the bulk packet size at high speed.
    const unsigned char known[] = {0x81, 0x02, 0x83, 0x04};
    for (const unsigned char e : known) {
        if (e == endpoint) return 512;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint) {
    return libusb_get_max_packet_size(dev, endpoint);
}

// Opening claims nothing: the simulated channel is opened later, by libusb_claim_interface. The
// handle records the module's present generation, which handleGone compares on later calls. On
// failure *handle is not written.
int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    UsbCall call("libusb_open");
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (!call.sim().modulePresent(dev->module)) return call.finish(LIBUSB_ERROR_NO_DEVICE);
    *handle = new libusb_device_handle{dev};
    (*handle)->generation = call.sim().moduleGeneration(dev->module);
    // This reference belongs to the handle and is dropped in libusb_close.
    ++dev->references;
    return call.finish(LIBUSB_SUCCESS);
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor,
                                                                  uint16_t product) {
    // Only this pair is emulated, so any listed device matches and the first can be taken.
    if (vendor != kVendorFtdi || product != kProductFt2232h) return nullptr;
    libusb_device** list = nullptr;
    if (libusb_get_device_list(ctx, &list) <= 0) {
        // The list is null after a failure but a real, empty array when the count is 0; the free
        // function takes both.
        libusb_free_device_list(list, 1);
        return nullptr;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[0], &handle) != LIBUSB_SUCCESS) handle = nullptr;
    // The opened device keeps the reference libusb_open added, so the list's references can go.
    libusb_free_device_list(list, 1);
    return handle;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interface) {
    UsbCall call("libusb_release_interface");
    // Traced before the checks, so a refused call also shows which interface it named.
    call.trace(' ' + std::to_string(interface));
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (handle == nullptr || interface < 0 || static_cast<std::size_t>(interface) >= kInterfaces ||
        !handle->claimed[static_cast<std::size_t>(interface)]) {
        return call.finish(LIBUSB_ERROR_NOT_FOUND);
    }
    const auto i = static_cast<std::size_t>(interface);
    // The claim is dropped even when the module is gone; the final status then reports NO_DEVICE,
    // but the release has taken place.
    handle->claimed[i] = false;
    // A module pulled out since closed its channels, which may be someone else's now.
    const bool pulledOut = handle->generation != call.sim().moduleGeneration(handle->device->module);
    Channel* channel = pulledOut ? nullptr : channelOf(call.sim(), handle->device, i);
    if (channel != nullptr && channel->handle) call.sim().close(*channel);
    // Comes after the channel is closed, and goes by autoDetach alone, whether or not a driver was
    // bound when the interface was claimed.
    if (handle->autoDetach && channel != nullptr) call.sim().attachSerialDriver(*channel);  // given back
    return call.finish(handleGone(call.sim(), handle) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS);
}

// Waits out the event handler, releases the claims, then takes the handle's transfers out of
// flight. It may be called from a transfer callback, which EventsLock recognises by its thread.
void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr) return;
    // As libusb does: no event handler runs while the handle closes.
    const EventsLock noHandler(handle->device->context);
    // Done before simMutex is taken below, because each release locks that mutex itself.
    for (std::size_t i = 0; i < kInterfaces; ++i) {
        if (handle->claimed[i]) libusb_release_interface(handle, static_cast<int>(i));
    }
    std::lock_guard<std::mutex> lock(simMutex());
    // As libusb does: transfers still in flight on the handle leave the flight list
    // and are never touched again (no callback); the caller frees them.
    auto& inFlight = handle->device->context->inFlight;
    for (auto it = inFlight.begin(); it != inFlight.end();) {
        if (it->transfer->dev_handle != handle) {
            ++it;
            continue;
        }
        // With no handle left, a later libusb_cancel_transfer answers NOT_FOUND and a new
        // submission INVALID_PARAM, instead of reaching the deleted handle.
        it->transfer->dev_handle = nullptr;
        it = inFlight.erase(it);
    }
    --handle->device->references;
    delete handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) { return handle->device; }

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle*, int* config) {
    *config = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int config) {
    UsbCall call("libusb_set_configuration");
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (handleGone(call.sim(), handle)) return call.finish(LIBUSB_ERROR_NO_DEVICE);
    const bool anyClaimed = handle->claimed[0] || handle->claimed[1];
    // Tested before the value: with an interface claimed, configuration 2 answers BUSY, and
    // without one NOT_FOUND. Choosing 1 again is allowed despite claims.
    if (config != 1 && anyClaimed) return call.finish(LIBUSB_ERROR_BUSY);
    return call.finish(config == 1 || config == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND);
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interface) {
    UsbCall call("libusb_claim_interface");
    call.trace(' ' + std::to_string(interface));
    if (const int refused = interfaceGuard(call, handle, interface); refused != LIBUSB_SUCCESS) {
        return call.finish(refused);
    }
    const auto i = static_cast<std::size_t>(interface);
    // A repeated claim succeeds without opening the channel a second time.
    if (handle->claimed[i]) return call.finish(LIBUSB_SUCCESS);
    Channel& channel = *channelOf(call.sim(), handle->device, i);
    // Linux refuses an interface its serial driver holds.
    if (channel.serialDriverBound && !handle->autoDetach) return call.finish(LIBUSB_ERROR_BUSY);
    // Claiming takes the simulated channel, so the claim fails while the channel is open
    // elsewhere. The returned handle is not kept; the release goes by the channel's own.
    FT_HANDLE opened = nullptr;
    if (call.sim().open(channel, &opened) != FT_OK) {
        return call.finish(LIBUSB_ERROR_BUSY);  // another program has the channel
    }
    // Only after the open has succeeded, so a refused claim leaves the serial driver in place.
    if (channel.serialDriverBound) call.sim().detachSerialDriver(channel);
    handle->claimed[i] = true;
    return call.finish(LIBUSB_SUCCESS);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interface) {
    UsbCall call("libusb_kernel_driver_active");
    if (const int refused = interfaceGuard(call, handle, interface); refused != LIBUSB_SUCCESS) {
        return call.finish(refused);
    }
    // The answer is a positive 1 or a 0, which cannot be confused with libusb's negative errors.
    return call.finish(channelOf(call.sim(), handle->device, static_cast<std::size_t>(interface))->serialDriverBound ? 1
                                                                                                                  : 0);
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interface) {
    UsbCall call("libusb_detach_kernel_driver");
    if (const int refused = interfaceGuard(call, handle, interface); refused != LIBUSB_SUCCESS) {
        return call.finish(refused);
    }
    Channel& channel = *channelOf(call.sim(), handle->device, static_cast<std::size_t>(interface));
    if (!channel.serialDriverBound) return call.finish(LIBUSB_ERROR_NOT_FOUND);
    call.sim().detachSerialDriver(channel);
    return call.finish(LIBUSB_SUCCESS);
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interface) {
    UsbCall call("libusb_attach_kernel_driver");
    if (const int refused = interfaceGuard(call, handle, interface); refused != LIBUSB_SUCCESS) {
        return call.finish(refused);
    }
    const auto i = static_cast<std::size_t>(interface);
    Channel& channel = *channelOf(call.sim(), handle->device, i);
    // An interface claimed through this handle must be released before the driver can have it
    // back.
    if (handle->claimed[i] || channel.serialDriverBound) return call.finish(LIBUSB_ERROR_BUSY);
    call.sim().attachSerialDriver(channel);
    // Without the driver on the machine there is nothing to attach.
    return call.finish(channel.serialDriverBound ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND);
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    // Only sets a flag: libusb_claim_interface reads it to detach the driver and
    // libusb_release_interface to give it back. Interfaces already claimed are affected at their
    // release.
    handle->autoDetach = enable != 0;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* data, int length) {
    UsbCall call("libusb_get_string_descriptor_ascii");
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    if (handleGone(call.sim(), handle)) return call.finish(LIBUSB_ERROR_NO_DEVICE);
    // String 0 is the table of languages, not a text.
    if (index == 0) return call.finish(LIBUSB_ERROR_INVALID_PARAM);
    const std::string text = stringDescriptor(call.sim(), handle->device, index);
    if (text.empty()) return call.finish(LIBUSB_ERROR_PIPE);  // the chip stalls an unknown string
    // Leaves room for the closing zero: a 7-character text with length 5 copies 4 characters and
    // returns 4. Length 1 gives an empty string, and length 0 makes n -1, refused on the next
    // line.
    const int n = std::min(static_cast<int>(text.size()), length - 1);
    if (n < 0) return call.finish(LIBUSB_ERROR_INVALID_PARAM);
    std::memcpy(data, text.data(), static_cast<std::size_t>(n));
    data[n] = '\0';
    return call.finish(n);
}

}  // extern "C"
