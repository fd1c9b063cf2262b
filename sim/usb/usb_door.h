// The emulated module behind libusb-1.0: one FT2232H per module, its two channels
// the interfaces A and B, over the same world as the D2XX door.
#pragma once

#include <libusb-1.0/libusb.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/devices.h"
#include "sim/faults.h"
#include "sim/sim.h"

namespace vornasim::usb {

constexpr std::uint16_t kVendorFtdi = 0x0403;
constexpr std::uint16_t kProductFt2232h = 0x6010;
constexpr std::uint16_t kReleaseFt2232h = 0x0700;
constexpr std::size_t kInterfaces = 2;  // channels A and B
constexpr std::uint8_t kBusNumber = kModuleBus;
constexpr std::uint8_t kFirstAddress = kFirstModuleAddress;

}  // namespace vornasim::usb

struct libusb_device {
    libusb_context* context;
    std::size_t module;  // the module's number: its channels are 2 * module and 2 * module + 1
    int references = 1;
};

struct libusb_device_handle {
    libusb_device* device;
    std::array<bool, vornasim::usb::kInterfaces> claimed{};
    bool autoDetach = false;
    std::uint64_t generation = 0;  // the module's plugging this handle was opened on
};

namespace vornasim::usb {

// A submitted transfer: it stays in flight until an event-handling call completes it.
struct InFlight {
    libusb_transfer* transfer;
    std::chrono::steady_clock::time_point submitted;
    bool cancelled = false;
    bool dueInRealTime = false;  // an IN transfer answered because its latency ran out
};

}  // namespace vornasim::usb

struct libusb_context {
    std::vector<std::unique_ptr<libusb_device>> devices;  // one per module seen, kept
    std::deque<vornasim::usb::InFlight> inFlight;          // in submission order
    bool interrupted = false;                              // libusb_interrupt_event_handler
    // libusb's event-handling lock: held by the thread handling events, callbacks
    // included; libusb_close and libusb_exit interrupt that thread and take it, so no
    // callback is still running on a transfer the caller frees after the close.
    std::mutex events;
    std::thread::id handler;  // the thread holding `events`, under simMutex
    int closing = 0;          // closes waiting for `events`, under simMutex
};

namespace vornasim::usb {

// What wraps every call of this door: the lock, the fault on demand, the trace line
// and the pacing, as for the D2XX entry points.
class UsbCall {
public:
    explicit UsbCall(const char* function);
    // A call made while simMutex is held already (event handling carrying a transfer out).
    struct LockHeld {};
    UsbCall(const char* function, LockHeld);
    UsbCall(const UsbCall&) = delete;
    UsbCall& operator=(const UsbCall&) = delete;

    Sim& sim() { return sim_; }
    bool failsOnDemand() const { return fault_.kind == FaultKind::Status; }
    int demandedStatus() const { return static_cast<int>(fault_.status); }
    bool shortened() const { return fault_.kind == FaultKind::Short; }
    void pacedBy(const Channel* channel) { paced_ = channel; }
    void trace(const std::string& fields) { fields_ += fields; }

    // Writes the trace line and paces; a call made under the caller's lock leaves
    // the pacing to the caller, at `pacedUntil()`, once the lock is let go.
    int finish(int status);
    Pacer::RealTime pacedUntil() const { return due_; }

private:
    std::unique_lock<std::mutex> lock_;  // owns nothing when the caller holds it
    const char* function_;
    Sim& sim_;
    FaultAction fault_;
    std::string fields_;
    const Channel* paced_ = nullptr;
    Pacer::RealTime due_{};
};

// The channel behind an interface of a device, or null when the module has none.
Channel* channelOf(Sim& sim, const libusb_device* device, std::size_t interface);
// Whether the handle's device is gone: unplugged, or pulled out since the handle was opened.
bool handleGone(Sim& sim, const libusb_device_handle* handle);
// libusb's default context stands for a null one. It lives as long as the process:
// a client's destructor may still call libusb_exit after every static is gone.
libusb_context* contextOr(libusb_context* ctx);
// Notified, under simMutex, whenever a transfer is submitted or cancelled, or event
// handlers are to wake.
std::condition_variable& doorEvents();

// Holds a context's event-handling lock as libusb_close does: the thread handling
// events is interrupted and waited for, unless it is this one (a callback closing).
class EventsLock {
public:
    explicit EventsLock(libusb_context* context);
    ~EventsLock();
    EventsLock(const EventsLock&) = delete;
    EventsLock& operator=(const EventsLock&) = delete;

private:
    libusb_context* context_;
    std::unique_lock<std::mutex> lock_;
};

// Descriptors as the chip sends them on the wire.
std::vector<std::uint8_t> deviceDescriptorBytes();
// The configuration at high speed, or as it would be at full speed (64-byte bulk packets).
std::vector<std::uint8_t> configDescriptorBytes(bool otherSpeed = false);
std::vector<std::uint8_t> deviceQualifierBytes();
// The module's EEPROM: the strings its descriptors show, FTDI's checksum in the last word.
std::vector<std::uint8_t> eepromBytes(Sim& sim, const libusb_device* device);
// String 0 is the language list; 1 manufacturer, 2 product, 3 serial. Empty if none.
std::string stringDescriptor(Sim& sim, const libusb_device* device, std::uint8_t index);
std::vector<std::uint8_t> stringDescriptorBytes(Sim& sim, const libusb_device* device, std::uint8_t index);

}  // namespace vornasim::usb
