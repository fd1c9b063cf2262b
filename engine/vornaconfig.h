// vornaConfig: the flash programmer, the window's face. It lists modules (DeviceList),
// reaches one (Module), loads an image (Image) and runs a Program run on a listed
// module (ProgramSequence), keeping the bytes a run must not lose (KeptBytes) and
// saving its read-back (ReadBackDump). It reports through the hooks a front end
// implements (ProgrammerHooks).
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "d2xx/cd2xx.h"
#include "engine/device_list.h"
#include "engine/flash_parts.h"
#include "engine/image.h"
#include "engine/kept_bytes.h"
#include "engine/module.h"
#include "engine/outcomes.h"
#include "engine/program_sequence.h"
#include "engine/programmer_hooks.h"
#include "engine/read_back_dump.h"

class vornaConfig {
public:
    // Reports to `hooks`, which must outlive the programmer; without: to no one.
    explicit vornaConfig(ProgrammerHooks& hooks);
    vornaConfig();
    ~vornaConfig();

    // A line for the front end's log; the binding's lines come here too.
    void logMessage(const wxString& text);

    // The module this programmer reaches, its own: binding, bus and flash.
    Module& link() { return moduleLink; }

    // Device discovery: the device list read anew, each module found told to the hooks.
    std::uint32_t scanDevices();
    // The modules the last scan listed, by position, and the other channels it saw.
    const DeviceList& modules() const { return listed; }
    // A listed module's channel A, opened and set up as an SPI master, the window's
    // way: each step tried whatever failed before it, each failure logged.
    FT_STATUS openDevice(int position);

    // The image: a raw binary, a Xilinx bitstream (its configuration data) or Intel
    // HEX (the bytes it places), told apart by content; where it goes, and what the
    // file says (Image).
    std::uint32_t loadImageFile(const wchar_t* path) { return currentImage.loadFile(path); }
    Image& image() { return currentImage; }
    const Image& image() const { return currentImage; }

    // Non-zero, with one line saying why, when a Program run must not start.
    std::uint32_t checkProgrammable(int position);
    // The whole Program run on one listed module: erase, program, verify.
    std::uint32_t programModule(int position);
    // The same result in far fewer USB transactions: commands are gathered, the SPI
    // clock runs at 30 MHz, and sectors that already hold the image are left alone.
    std::uint32_t programModuleFast(int position);
    // For a module opened and identified already (an operation's): the image compared
    // with its flash, the verdict said as "Verify ...", the module released.
    std::uint32_t verifyOpenModule();
    // How a Program run takes failures, and the part a run takes the module's flash
    // for, whatever its ID says (none: the part its ID names; a run refuses an ID the
    // table does not have).
    void setRunPolicy(const RunPolicy& newPolicy) { policy = newPolicy; }
    const RunPolicy& runPolicy() const { return policy; }
    void forcePart(const FlashPartInfo* part) { forcedPart = part; }

    // Asks a running erase, program or read-back to stop once the current sector,
    // page or chunk is done; the run then drives the control line low and closes.
    // Safe from a signal handler and from another thread. A request made before a
    // run opens the module stops that run before anything is erased; each Program
    // run takes the request with it when it ends, so the next one starts afresh.
    void requestStop() { stopRequested.store(true); }
    // Whether a stop was asked, the front end given its chance to ask first.
    bool stopAsked();

    // The step the last run stopped at under stopAtFirstFailure, or none.
    std::optional<RunStep> failedStep() const { return stoppedAt; }
    // The first step the last run failed at, whether it stopped there or went on.
    std::optional<RunStep> firstFailedStep() const { return firstFailed; }
    // Whether the last run failed because the module stopped answering: unplugged,
    // or without power. The host cannot tell the two apart.
    bool moduleStoppedAnswering() const { return moduleLost; }
    // What the last run, verified, said the FPGA will configure; empty when it said nothing.
    const std::string& fpgaForecast() const { return forecastLine; }
    // Where a verification's read-back goes: the window's Out.bin unless chosen.
    ReadBackDump& dump() { return readBackDump; }
    // The journal of the bytes runs keep: the one the last run could not put back.
    const KeptBytes& keptBytes() const { return keeper; }

private:
    ProgramSequence sequence();
    // The checks, a stop asked before the open, the sequence, and the stop request
    // dropped at the end whatever way the run ends.
    std::uint32_t runProgram(int position, ProgramSequence::Writing writing);

    ProgrammerHooks& hooks;
    Module moduleLink;
    Image currentImage{[this](const wxString& text) { logMessage(text); }};
    DeviceList listed;
    std::atomic<bool> stopRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop request");
    RunPolicy policy;
    const FlashPartInfo* forcedPart = nullptr;
    std::optional<RunStep> stoppedAt;
    std::optional<RunStep> firstFailed;
    bool moduleLost = false;
    std::string forecastLine;
    ReadBackDump readBackDump;
    KeptBytes keeper{moduleLink, [this](const wxString& text) { logMessage(text); }};
};
