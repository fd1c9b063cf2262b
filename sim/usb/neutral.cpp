// The rest of libusb 1.0.26's API: what the FT2232H does not have answers
// LIBUSB_ERROR_NOT_SUPPORTED or its documented neutral value. The event lock needs
// nothing: event handling takes the door's own lock (transfers.cpp).
#include <cstdarg>
#include <cstdlib>

#include "sim/usb/usb_door.h"

namespace {

// One row for each code, read by errorText. Both strings are literals, so callers may keep the
// pointers and must not free them.
struct ErrorText {
    int code;
    const char* name;
    const char* text;
};

// Success has a row too, so code 0 is found like the errors. A code without a row gets the
// fallback of the function that asked.
constexpr ErrorText kErrors[] = {
    {LIBUSB_SUCCESS, "LIBUSB_SUCCESS", "Success"},
    {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Input/Output Error"},
    {LIBUSB_ERROR_INVALID_PARAM, "LIBUSB_ERROR_INVALID_PARAM", "Invalid parameter"},
    {LIBUSB_ERROR_ACCESS, "LIBUSB_ERROR_ACCESS", "Access denied (insufficient permissions)"},
    {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "No such device (it may have been disconnected)"},
    {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND", "Entity not found"},
    {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY", "Resource busy"},
    {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT", "Operation timed out"},
    {LIBUSB_ERROR_OVERFLOW, "LIBUSB_ERROR_OVERFLOW", "Overflow"},
    {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE", "Pipe error"},
    {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED", "System call interrupted (perhaps due to signal)"},
    {LIBUSB_ERROR_NO_MEM, "LIBUSB_ERROR_NO_MEM", "Insufficient memory"},
    {LIBUSB_ERROR_NOT_SUPPORTED, "LIBUSB_ERROR_NOT_SUPPORTED", "Operation not supported or unimplemented on this platform"},
    {LIBUSB_ERROR_OTHER, "LIBUSB_ERROR_OTHER", "Other error"},
};

// Gives null for a code not in the table; libusb_error_name and libusb_strerror each choose their
// own answer then.
const ErrorText* errorText(int code) {
    for (const ErrorText& e : kErrors) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

// The version these declarations come from.
constexpr libusb_version kVersion = {1, 0, 26, 11724, "", "vornaflash emulated module"};

}  // namespace

extern "C" {

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
void LIBUSB_CALL libusb_set_log_cb(libusb_context*, libusb_log_cb, int) {}
// Points to a constant that lasts as long as the program, so the caller frees nothing.
const libusb_version* LIBUSB_CALL libusb_get_version(void) { return &kVersion; }

int LIBUSB_CALL libusb_has_capability(uint32_t capability) {
    // Hotplug is answered with 0, in agreement with libusb_hotplug_register_callback, which
    // refuses. Detaching the kernel driver is reported because devices.cpp emulates it.
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
    if (const ErrorText* e = errorText(code)) return e->name;
    return code > 0 ? "LIBUSB_TRANSFER_COMPLETED" : "**UNKNOWN**";
}

const char* LIBUSB_CALL libusb_strerror(int code) {
    if (const ErrorText* e = errorText(code)) return e->text;
    return "Unknown error";
}

// Takes any locale and keeps nothing, so libusb_strerror goes on answering in English.
int LIBUSB_CALL libusb_setlocale(const char*) { return LIBUSB_SUCCESS; }

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option option, ...) {
    // The variable arguments are never read: a log level is accepted and has no effect.
    return option == LIBUSB_OPTION_LOG_LEVEL || option == LIBUSB_OPTION_NO_DEVICE_DISCOVERY ? LIBUSB_SUCCESS
                                                                                              : LIBUSB_ERROR_NOT_SUPPORTED;
}

// Sets *out to null besides returning the error, so out must be a valid pointer. The descriptor
// getters below do the same, and since none of them allocates, their free functions are empty.
int LIBUSB_CALL libusb_get_ss_endpoint_companion_descriptor(libusb_context*, const libusb_endpoint_descriptor*,
                                                            libusb_ss_endpoint_companion_descriptor** out) {
    *out = nullptr;
    return LIBUSB_ERROR_NOT_FOUND;  // a high-speed device has none
}
void LIBUSB_CALL libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor*) {}
int LIBUSB_CALL libusb_get_bos_descriptor(libusb_device_handle*, libusb_bos_descriptor** bos) {
    *bos = nullptr;
    return LIBUSB_ERROR_PIPE;  // USB 2.0 devices stall a BOS request
}
void LIBUSB_CALL libusb_free_bos_descriptor(libusb_bos_descriptor*) {}
// Capabilities are parsed out of a BOS descriptor, and libusb_get_bos_descriptor never gives one,
// so this and the two getters after it find nothing.
int LIBUSB_CALL libusb_get_usb_2_0_extension_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                        libusb_usb_2_0_extension_descriptor** out) {
    *out = nullptr;
    return LIBUSB_ERROR_NOT_FOUND;
}
void LIBUSB_CALL libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor*) {}
int LIBUSB_CALL libusb_get_ss_usb_device_capability_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                               libusb_ss_usb_device_capability_descriptor** out) {
    *out = nullptr;
    return LIBUSB_ERROR_NOT_FOUND;
}
void LIBUSB_CALL libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor*) {}
int LIBUSB_CALL libusb_get_container_id_descriptor(libusb_context*, libusb_bos_dev_capability_descriptor*,
                                                   libusb_container_id_descriptor** out) {
    *out = nullptr;
    return LIBUSB_ERROR_NOT_FOUND;
}
void LIBUSB_CALL libusb_free_container_id_descriptor(libusb_container_id_descriptor*) {}

// There is no system device behind an emulated module to wrap; handles come from libusb_open.
int LIBUSB_CALL libusb_wrap_sys_device(libusb_context*, intptr_t, libusb_device_handle** handle) {
    *handle = nullptr;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int interface, int alternate) {
    // The range is checked before the number is used as an index, and the interface must be
    // claimed through this handle, as libusb requires.
    if (interface < 0 || interface >= 2 || !handle->claimed[static_cast<std::size_t>(interface)]) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // Setting 0 is the only one, matching num_altsetting of 1 in the config descriptor.
    return alternate == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}
// A stall here is only the answer to one request and leaves no halted endpoint behind, so there is
// nothing to clear.
int LIBUSB_CALL libusb_clear_halt(libusb_device_handle*, unsigned char) { return LIBUSB_SUCCESS; }
// Changes nothing: claims and handles stay valid, and the port keeps its state. The chip's own
// reset is the vendor request handled in transfers.cpp.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle*) { return LIBUSB_SUCCESS; }
int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int) {
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int LIBUSB_CALL libusb_free_streams(libusb_device_handle*, unsigned char*, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
// Null tells the program that no device memory is to be had, so it must use an ordinary buffer.
unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t) { return nullptr; }
int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
void LIBUSB_CALL libusb_transfer_set_stream_id(libusb_transfer*, uint32_t) {}
uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(libusb_transfer*) { return 0; }

// In libusb 0 means the lock was obtained, so the caller goes on to handle events itself.
int LIBUSB_CALL libusb_try_lock_events(libusb_context*) { return 0; }
// Must not take the context's event mutex: libusb_handle_events_locked, called next by the same
// thread, takes it itself and would then lock it twice.
void LIBUSB_CALL libusb_lock_events(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_events(libusb_context*) {}
// Tells a thread that it may go on handling events; 0 would make it give up the lock.
int LIBUSB_CALL libusb_event_handling_ok(libusb_context*) { return 1; }
int LIBUSB_CALL libusb_event_handler_active(libusb_context*) { return 0; }
void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*) {}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*) {}
// 1 means the program need not watch time-outs; event handling works out itself when a transfer is
// due.
int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) { return 1; }
// 0 means no time-out is pending, and the timeval is left unwritten.
int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*) { return 0; }
// An empty list, just the closing null: there are no file descriptors to poll. It comes from
// calloc, which libusb_free_pollfds matches with free.
const libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context*) {
    return static_cast<const libusb_pollfd**>(std::calloc(1, sizeof(libusb_pollfd*)));
}
void LIBUSB_CALL libusb_free_pollfds(const libusb_pollfd** pollfds) { std::free(pollfds); }
// The set of descriptors never changes, so neither callback would ever be called and they are not
// kept.
void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*) {}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn,
                                                 void*, libusb_hotplug_callback_handle* handle) {
    // The handle is optional; when given, it gets 0 so that it is not left unset. No callback is
    // stored, so deregistering has nothing to do.
    if (handle) *handle = 0;
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context*, libusb_hotplug_callback_handle) {}
void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context*, libusb_hotplug_callback_handle) { return nullptr; }

}  // extern "C"
