// Our own declarations of the FTDI D2XX driver API, written from FTDI's published
// programmer's guide. Shared by the binding (which resolves these at run time) and by
// the emulated module (which exports them).
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// On 32-bit Windows __stdcall makes the callee pop its own arguments, so a pointer type or
// definition without it would unbalance the stack. 64-bit Windows has one convention and ignores
// the keyword.
#define FT_API __stdcall
#else
#define FT_API
#endif

// D2XX's DWORD/ULONG are 32 bits on every platform, LONG is signed 32 bits.
using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;
using FT_DEVICE = std::uint32_t;

// The fixed underlying type gives these the width of FT_STATUS, and being unscoped they compare
// directly with the plain 32-bit statuses used elsewhere. The numbers cross a binary boundary, so
// none may be renumbered.
enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    // The libftdi-based module also answers this for a listed channel that is already open, not
    // just for one that fails to open.
    FT_DEVICE_NOT_OPENED = 3,
    // Any negative libftdi code on an open channel becomes this status there, and setGpioByte
    // returns it when fewer bytes than its three went out.
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    // Entry points that the libftdi-based module does not implement still exist and answer this,
    // so resolving a symbol does not prove that the call works.
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    // A code added after this one also needs a row in kD2xxNames in status.cpp, or describeStatus
    // shows only its number.
    FT_DEVICE_LIST_NOT_READY = 19,
};

// These are bits, so 3 purges both directions. The libftdi-based FT_Purge does the receive side
// first and returns on its failure, leaving the transmit side untouched.
enum : std::uint32_t {
    FT_PURGE_RX = 1,
    FT_PURGE_TX = 2,
};

// Sixteen bits wide, to match FT_SetFlowControl's flowControl parameter.
enum : std::uint16_t {
    FT_FLOW_NONE = 0x0000,
    FT_FLOW_RTS_CTS = 0x0100,
    FT_FLOW_DTR_DSR = 0x0200,
    // The one mode for which the libftdi-based module uses the xonChar and xoffChar arguments; for
    // the others it ignores them.
    FT_FLOW_XON_XOFF = 0x0400,
};

enum : std::uint8_t {
    FT_BITMODE_RESET = 0x00,
    // The command bytes in mpsse_pins.cpp, such as 0x80 for the low pins, are taken as commands
    // only while the channel is in this mode.
    FT_BITMODE_MPSSE = 0x02,
};

enum : FT_DEVICE {
    FT_DEVICE_2232H = 6,
};

// What FT_OpenEx's first argument is: a serial, a description, or a location (LocId).
enum : std::uint32_t {
    // The libftdi-based module compares the whole text, including the channel letter it appends: a
    // chip with serial "X1" is listed as "X1A" and "X1B". These values are alternatives, not bits
    // to combine, and 3 is refused there.
    FT_OPEN_BY_SERIAL_NUMBER = 1,
    FT_OPEN_BY_DESCRIPTION = 2,
    // Here the first argument is the number itself cast to a pointer, not the address of one. Null
    // is therefore not refused in this mode.
    FT_OPEN_BY_LOCATION = 4,
};

// Bits of the record's Flags: a high-speed channel that is open has 3, a closed one 2.
enum : std::uint32_t {
    FT_FLAGS_OPENED = 1,
    FT_FLAGS_HISPEED = 2,
};

// One record of FT_GetDeviceInfoList. Description sits at offset 32 whatever the
// pointer size; the record is 100 bytes in a 32-bit process and 104 in a 64-bit one.
struct FT_DEVICE_LIST_INFO_NODE {
    std::uint32_t Flags;
    std::uint32_t Type;
    std::uint32_t ID;
    // The libftdi-based module builds this from the USB position: bus 1, address 5, channel A
    // gives 0x1000 | 0x50 | 1 = 0x1051. Plugging the device in again can change the address and so
    // this value.
    std::uint32_t LocId;
    // copyText fills this with at most 15 characters and zeroes the rest, so the text stays
    // terminated; a longer serial is cut.
    char SerialNumber[16];
    char Description[64];
    // Null in the libftdi-based module's records unless the channel is open; otherwise the same
    // handle that the open call gave out.
    FT_HANDLE ftHandle;
};
// Four 32-bit fields take 16 bytes and the serial another 16, which makes 32.
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32, "D2XX record layout");
// 32 plus the 64-byte description is 96, a multiple of 8, so no padding comes before the handle
// even with 8-byte pointers. A changed field size stops the build here instead of shifting what
// the library writes.
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, ftHandle) == 96, "D2XX record layout");

// The 41 entry points in the order the binding resolves them. Every one returns
// FT_STATUS. X(name, parameter list) is expanded by the binding into typed table
// slots and by the emulated module into its exported definitions.
#define VORNA_D2XX_ENTRY_POINTS(X)                                                                 \
    X(FT_CreateDeviceInfoList, (std::uint32_t * numDevices))                                       \
    X(FT_GetDeviceInfoList, (FT_DEVICE_LIST_INFO_NODE * list, std::uint32_t * numDevices))          \
    X(FT_GetDeviceInfoDetail,                                                                      \
      (std::uint32_t index, std::uint32_t * flags, std::uint32_t * type, std::uint32_t * id,       \
       std::uint32_t * locId, void* serialNumber, void* description, FT_HANDLE* handle))           \
    X(FT_Open, (int deviceNumber, FT_HANDLE * handle))                                             \
    X(FT_OpenEx, (void* arg1, std::uint32_t flags, FT_HANDLE* handle))                             \
    X(FT_Close, (FT_HANDLE handle))                                                                \
    X(FT_Read, (FT_HANDLE handle, void* buffer, std::uint32_t toRead, std::uint32_t* received))    \
    X(FT_Write, (FT_HANDLE handle, void* buffer, std::uint32_t toWrite, std::uint32_t* written))   \
    X(FT_SetBaudRate, (FT_HANDLE handle, std::uint32_t baudRate))                                  \
    X(FT_SetDivisor, (FT_HANDLE handle, std::uint16_t divisor))                                    \
    X(FT_SetDataCharacteristics,                                                                   \
      (FT_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits, std::uint8_t parity))     \
    X(FT_SetTimeouts, (FT_HANDLE handle, std::uint32_t readTimeout, std::uint32_t writeTimeout))   \
    X(FT_SetFlowControl,                                                                           \
      (FT_HANDLE handle, std::uint16_t flowControl, std::uint8_t xonChar, std::uint8_t xoffChar))  \
    X(FT_SetDtr, (FT_HANDLE handle))                                                               \
    X(FT_ClrDtr, (FT_HANDLE handle))                                                               \
    X(FT_SetRts, (FT_HANDLE handle))                                                               \
    X(FT_ClrRts, (FT_HANDLE handle))                                                               \
    X(FT_GetModemStatus, (FT_HANDLE handle, std::uint32_t * modemStatus))                          \
    X(FT_GetQueueStatus, (FT_HANDLE handle, std::uint32_t * rxBytes))                              \
    X(FT_GetDeviceInfo,                                                                            \
      (FT_HANDLE handle, FT_DEVICE * device, std::uint32_t * id, char* serialNumber,               \
       char* description, void* dummy))                                                            \
    X(FT_GetDriverVersion, (FT_HANDLE handle, std::uint32_t * version))                            \
    X(FT_GetLibraryVersion, (std::uint32_t * version))                                             \
    X(FT_GetComPortNumber, (FT_HANDLE handle, std::int32_t * comPortNumber))                       \
    X(FT_GetStatus,                                                                                \
      (FT_HANDLE handle, std::uint32_t * rxBytes, std::uint32_t * txBytes,                         \
       std::uint32_t * eventStatus))                                                               \
    X(FT_SetEventNotification, (FT_HANDLE handle, std::uint32_t mask, void* param))                \
    X(FT_SetChars,                                                                                 \
      (FT_HANDLE handle, std::uint8_t eventChar, std::uint8_t eventCharEnabled,                    \
       std::uint8_t errorChar, std::uint8_t errorCharEnabled))                                     \
    X(FT_SetBreakOn, (FT_HANDLE handle))                                                           \
    X(FT_SetBreakOff, (FT_HANDLE handle))                                                          \
    X(FT_Purge, (FT_HANDLE handle, std::uint32_t mask))                                            \
    X(FT_ResetDevice, (FT_HANDLE handle))                                                          \
    X(FT_ResetPort, (FT_HANDLE handle))                                                            \
    X(FT_CyclePort, (FT_HANDLE handle))                                                            \
    X(FT_Rescan, ())                                                                               \
    X(FT_Reload, (std::uint16_t vendorId, std::uint16_t productId))                                \
    X(FT_SetResetPipeRetryCount, (FT_HANDLE handle, std::uint32_t count))                          \
    X(FT_StopInTask, (FT_HANDLE handle))                                                           \
    X(FT_RestartInTask, (FT_HANDLE handle))                                                        \
    X(FT_SetDeadmanTimeout, (FT_HANDLE handle, std::uint32_t deadmanTimeout))                      \
    X(FT_SetBitMode, (FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode))                     \
    X(FT_SetUSBParameters, (FT_HANDLE handle, std::uint32_t inTransferSize,                        \
                            std::uint32_t outTransferSize))                                        \
    X(FT_SetLatencyTimer, (FT_HANDLE handle, std::uint8_t latency))

// Pointer types, one per entry point: FT_Open_fn and so on.
#define VORNA_D2XX_POINTER_TYPE(name, params) using name##_fn = FT_STATUS(FT_API*) params;
// The parameter list is pasted in whole, parentheses included, so FT_Open_fn becomes a pointer to
// an FT_API function taking (int deviceNumber, FT_HANDLE * handle). A wrong type in the table
// would compile and then corrupt the call at run time.
VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_POINTER_TYPE)
#undef VORNA_D2XX_POINTER_TYPE

#define VORNA_D2XX_COUNT_ONE(name, params) +1
constexpr int kD2xxEntryPointCount = 0 VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_COUNT_ONE);
#undef VORNA_D2XX_COUNT_ONE
// Each entry expands to +1 after the leading 0, so adding or dropping one stops the build until
// this number is changed too. Reordered entries or altered parameters are not noticed.
static_assert(kD2xxEntryPointCount == 41, "D2XX entry-point table");
