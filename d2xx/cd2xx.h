// cd2xx: the binding to FTDI's D2XX library. Loads it at run time, keeps one typed
// pointer per entry point, owns the one open device channel, caches the MPSSE GPIO
// bytes and reports every failure as one line through logMessage.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx/ftd2xx_api.h"
#include "d2xx/status.h"

// Status of an operation whose D2XX entry point was never resolved.
constexpr FT_STATUS kStatusEntryMissing = FT_NOT_SUPPORTED;
// Names a D2XX library file to load instead of looking for one.
constexpr const char* kLibraryVariable = "VORNA_D2XX_LIBRARY";

class cd2xx {
public:
    cd2xx();
    ~cd2xx();
    cd2xx(const cd2xx&) = delete;
    cd2xx& operator=(const cd2xx&) = delete;

    virtual void logMessage(const wxString& text);

    // The library named by VORNA_D2XX_LIBRARY if set; else libftd2xx.so as the system
    // finds it (FTDI's); else the one installed with this program (ours over libftdi1).
    std::uint32_t loadD2xxLibrary();
    // The file the loaded library came from, empty when none is loaded.
    std::string libraryFile() const;

    // Channel set-up and byte I/O.
    FT_STATUS openByIndex(int d2xxIndex);
    void closeDevice();
    FT_STATUS rawWrite(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written);
    FT_STATUS readExact(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received);
    FT_STATUS drainReadQueue();
    FT_STATUS writeByte(std::uint8_t value);
    FT_STATUS InitMPSSE();

    // While gathering, writes are held and go out as one FT_Write when an answer is
    // needed (before a read), before a pause, and at close. Off until asked for.
    void setGathering(bool on);
    FT_STATUS flushWrites();

    // MPSSE clock and GPIO pins.
    FT_STATUS InitSPI();
    // 60 MHz / ((1 + divisor) * 2), or a fifth of that with divide-by-5; kept so that
    // a resynchronisation brings back the clock the run chose.
    FT_STATUS setClock(bool divideBy5, std::uint16_t divisor);
    // Ends an SPI frame left open (chip select low) so that the flash drops its
    // command instead of carrying it out.
    FT_STATUS endFrame();
    FT_STATUS setLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    FT_STATUS setHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    FT_STATUS setLowByte(std::uint8_t value, std::uint8_t direction);
    FT_STATUS setHighByte(std::uint8_t value, std::uint8_t direction);

protected:
    // Loads the given file instead of the platform's D2XX library; the message on
    // failure names that file.
    std::uint32_t loadD2xxLibraryFrom(const char* fileName);

    // Logs that an entry point the operation needs was never resolved.
    FT_STATUS entryMissing(const char* name);

    std::uint8_t lowPinValues = 0;
    std::uint8_t highPinValues = 0;
    std::uint8_t lowPinDirections = 0;
    std::uint8_t highPinDirections = 0;
    bool clockDivideBy5 = true;  // the MPSSE's state after a bit-mode reset
    std::uint16_t clockDivisor = 0;
    // Set when a resynchronisation dropped a command; whoever knows the flash clears it.
    bool commandAbandoned = false;

#define VORNA_D2XX_TABLE_SLOT(name, params) name##_fn name = nullptr;
    VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_TABLE_SLOT)
#undef VORNA_D2XX_TABLE_SLOT

    void* libraryHandle = nullptr;
    FT_HANDLE deviceHandle = nullptr;

private:
    // After a failed or cut-short transfer the MPSSE may hold half a command, and
    // whatever follows would be parsed out of step: the next write resets it first.
    void markOutOfStep();
    // One FT_Write now; a failed or short one puts the stream out of step.
    FT_STATUS writeThrough(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written);
    // Before composing bytes from the pin cache: a resynchronisation changes it.
    FT_STATUS catchUp();
    FT_STATUS resynchronise();
    FT_STATUS abandonFrame();
    FT_STATUS restoreClockAndPins();
    FT_STATUS writeNow(const std::uint8_t* bytes, std::uint32_t length);
    bool outOfStep = false;
    bool resetReported = false;
    bool gathering = false;
    std::vector<std::uint8_t> gathered;

    std::uint32_t resolveEntryPoints();
    void libraryNotFound(const char* fileName);
    FT_STATUS setGpioPin(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions,
                         std::uint8_t pin, std::uint8_t level, std::uint8_t direction);
    FT_STATUS setGpioByte(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions,
                          std::uint8_t value, std::uint8_t direction);
    FT_STATUS discardWaitingBytes(std::uint32_t count);
};
