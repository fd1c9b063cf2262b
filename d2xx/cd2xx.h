// cd2xx: the binding to FTDI's D2XX library. Loads it at run time, keeps one typed
// pointer per entry point, owns the one open device channel and moves its bytes,
// and reports every failure as one line to the log its owner gives it. What the bytes say to
// the MPSSE is the SPI bus's business (engine/spi_bus).
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "d2xx/ftd2xx_api.h"
#include "d2xx/status.h"

// Status of an operation whose D2XX entry point was never resolved.
constexpr FT_STATUS kStatusEntryMissing = FT_NOT_SUPPORTED;
// Names a D2XX library file to load instead of looking for one.
constexpr const char* kLibraryVariable = "VORNA_D2XX_LIBRARY";
// The most one FT_Write carries, as InitMPSSE sets the channel's USB transfer size.
constexpr std::uint32_t kUsbOutTransferSize = 65535;

class cd2xx {
public:
    cd2xx();
    ~cd2xx();
    cd2xx(const cd2xx&) = delete;
    cd2xx& operator=(const cd2xx&) = delete;

    // Where the binding's lines go: nowhere until its owner says.
    using LogSink = std::function<void(const wxString&)>;
    void setLog(LogSink sink) { log = std::move(sink); }
    void logMessage(const wxString& text) const {
        if (log) log(text);
    }

    // The library chosen (chooseLibrary, else VORNA_D2XX_LIBRARY) if any; else
    // libftd2xx.so as the system finds it (FTDI's); else the one installed with this
    // program (ours over libftdi1).
    std::uint32_t loadD2xxLibrary();
    // A library file for this binding alone, as the system takes the path; empty: none.
    void chooseLibrary(const std::string& file) { chosenFile = file; }
    // The file the loaded library came from, empty when none is loaded.
    std::string libraryFile() const;
    // Loads the given file instead of the platform's D2XX library; the message on
    // failure names that file.
    std::uint32_t loadD2xxLibraryFrom(const char* fileName);

    // The device list, through FT_CreateDeviceInfoList and FT_GetDeviceInfoList.
    // Whether a library is loaded whole: every entry point resolved. A library that
    // lacks one is not used at all, so no call goes through an empty slot.
    bool loadedWhole() const { return wholeLibrary; }
    FT_STATUS createDeviceInfoList(std::uint32_t& count) { return FT_CreateDeviceInfoList(&count); }
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t& count) {
        return FT_GetDeviceInfoList(list, &count);
    }
    // Logs that an entry point the operation needs was never resolved.
    FT_STATUS entryMissing(const char* name);

    // Channel set-up and byte I/O.
    FT_STATUS openByIndex(int d2xxIndex);
    // The channel at that USB location (its LocId in the device list), whatever its
    // index has become since the list was read.
    FT_STATUS openByLocation(std::uint32_t location);
    // The open channel's serial number, as D2XX gives it for the handle: bytes.
    FT_STATUS openedSerial(std::string& serial);
    void closeDevice();
    bool isOpen() const { return deviceHandle != nullptr; }
    bool writable() const { return FT_Write != nullptr; }
    // Reset, purge, USB parameters, time-outs, latency, flow control, then MPSSE mode.
    FT_STATUS InitMPSSE();
    // One FT_Write now; a failed or short one puts the stream out of step.
    FT_STATUS rawWrite(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written);
    // Waits for `length` bytes to be there, then reads them.
    FT_STATUS readExact(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received);
    // The same for an answer that comes late by design (after a pause the MPSSE clocks
    // out): one FT_Read waits for it, up to `timeoutMs`, so the host sleeps meanwhile
    // instead of asking the queue again and again.
    FT_STATUS readLate(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs, std::uint32_t& received);
    // Reads and drops whatever waits.
    FT_STATUS drainReadQueue();
    // Whether the open channel still answers a call: after an unplug or a power cut
    // every call on its handle fails.
    bool answers();

    // After a failed or cut-short transfer the MPSSE may hold half a command, and
    // whatever follows would be parsed out of step until it is set up again.
    bool isOutOfStep() const { return outOfStep; }
    void markOutOfStep();
    void markInStep() { outOfStep = false; }
    // What setting the MPSSE up again takes: both buffers purged, the bit mode reset
    // and MPSSE mode entered again, and bytes written at once.
    FT_STATUS purgeBoth();
    FT_STATUS restartMpsse();
    FT_STATUS writeNow(const std::uint8_t* bytes, std::uint32_t length);

protected:
#define VORNA_D2XX_TABLE_SLOT(name, params) name##_fn name = nullptr;
    VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_TABLE_SLOT)
#undef VORNA_D2XX_TABLE_SLOT

    void* libraryHandle = nullptr;
    std::string chosenFile;
    FT_HANDLE deviceHandle = nullptr;

private:
    LogSink log;
    bool outOfStep = false;
    bool resetReported = false;
    bool wholeLibrary = false;

    std::uint32_t resolveEntryPoints();
    void forgetEntryPoints();
    void libraryNotFound(const char* fileName);
    FT_STATUS discardWaitingBytes(std::uint32_t count);
};
