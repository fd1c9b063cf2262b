// The whole emulated world of one process: the module's channels and their
// flashes, virtual time, faults, trace and statistics. Built from the environment
// at first use and again at each vornaSimReset.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "d2xx/ftd2xx_api.h"
#include "sim/chip_file.h"
#include "sim/clock.h"
#include "sim/devices.h"
#include "sim/faults.h"
#include "sim/flash.h"
#include "sim/flash_file.h"
#include "sim/fpga.h"
#include "sim/plug_file.h"
#include "sim/port.h"
#include "sim/timing.h"
#include "sim/trace.h"

namespace vornasim {

struct Channel {
    Channel(std::size_t index, ChannelIdentity identity, const FlashFaults& faults, const Timing& timing,
            const FlashModel& model, const FpgaDevice& fpga);

    std::size_t index;
    ChannelIdentity identity;
    // Each channel keeps its own virtual time: two modules worked at once both move
    // on from where they were, as two chips on two cables do.
    VirtualClock clock;
    Flash flash;
    Port port;
    ChannelLock lock;            // held while open, when the flash lives in files
    FlashFileKeeper keeper;      // writes each change to the flash file as it happens
    ChipFile chipFile;           // the chip's state, for the next process
    ChipState kept;              // the state last handed to it; its room is reused
    bool openedBefore = false;   // in this world
    bool serialDriverBound = true;  // the kernel's ftdi_sio holds the interface
    FT_HANDLE handle = nullptr;  // while open
    FpgaDevice fpga;             // what configures from the flash when the control line lets it
    bool poweredUp = false;      // the FPGA has configured since power came (the chip keeps it)
};

class Sim {
public:
    Sim();
    // A reset: the files are written back.
    ~Sim();
    // The process ends with the module still powered: the pins stay as they are and
    // a command under way waits for the next process; the files are written back,
    // and the world stays for calls that come later still.
    void writeBack();
    // The module loses power: commands under way are lost, not carried out.
    void powerOff();
    // The cable is pulled: the pins float, then the module is without power until
    // it is plugged in again (in the next process).
    void unplug();
    // Power is cut, to every module or to one: operations under way are left partial,
    // drawn from `seed`, and the chips lose what they hold only while powered. The
    // module is gone until a later process opens it, powered again.
    void cutPower(std::uint64_t seed);
    void cutPower(std::size_t module, std::uint64_t seed);
    // At the start of each call of either door, once counted: what is under way noted,
    // then the power cut, the unplug and the plug file's changes.
    void beginCall();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    Faults faults;
    Trace trace;

    // Virtual time since the world began: the furthest any channel has come.
    double virtualSeconds() const;

    // Modules plugged in and pulled out since the last call, as the plug file says.
    void followPlugs();
    // Whether the module is plugged in now: not after an unplug fault, nor while the
    // plug file leaves it out.
    bool modulePresent(std::size_t module) const;
    // How many modules the world holds, plugged in or not.
    std::size_t moduleCount() const { return plugged_.size(); }
    // How often the module was pulled out: a handle from an earlier plugging is dead.
    std::uint64_t moduleGeneration(std::size_t module) const { return generations_[module]; }
    // The channels the host can see now, in D2XX index order.
    std::vector<Channel*> visibleChannels() const;
    // The module is pulled out: its pins float, it loses power, its open channels close.
    void pullOut(std::size_t module);
    // A handle whose module was pulled out: it answers FT_IO_ERROR until closed.
    bool isDeadHandle(FT_HANDLE handle) const { return deadHandles_.count(handle) != 0; }
    void forgetDeadHandle(FT_HANDLE handle) { deadHandles_.erase(handle); }
    Channel& channel(std::size_t index) { return *channels_[index]; }
    std::size_t channelCount() const { return channels_.size(); }
    // The open channel a handle names, or null.
    Channel* channelFor(FT_HANDLE handle);

    FT_STATUS open(Channel& channel, FT_HANDLE* handle);

    // The kernel's serial driver (VORNA_SIM_SERIAL_DRIVER): bound to every interface
    // when the module is plugged in unless the machine has it unloaded; a detach
    // lasts until the module is plugged in again, in later processes too when the
    // flash folder keeps it (flash<i>.detached).
    void detachSerialDriver(Channel& channel);
    void attachSerialDriver(Channel& channel);
    // Whether the D2XX door sees the driver holding the channel: only when the setting
    // says `bound`, for FTDI's library is used where the driver is unloaded.
    bool d2xxBlockedByDriver(const Channel& channel) const { return serialDriverSet_ && channel.serialDriverBound; }
    void close(Channel& channel);
    // After every call: what the chips of open channels changed goes to their files.
    void keepFlashes();

    void takeSnapshot();
    bool haveSnapshot() const { return haveSnapshot_; }
    const std::vector<FT_DEVICE_LIST_INFO_NODE>& snapshot() const { return snapshot_; }
    FT_DEVICE_LIST_INFO_NODE infoNode(const Channel& channel) const;

private:
    void saveFlash(Channel& channel);
    // The FPGA configures from the channel's flash; with a flash folder the outcome
    // goes to flash<i>.boot.
    void configure(Channel& channel);
    std::vector<Channel*> channelsOf(std::size_t module) const;
    void keepChip(Channel& channel);
    // The chip as it is now, and a chip set to a state (power-on when default).
    void chipState(const Channel& channel, ChipState& state) const;
    void takeOverChip(Channel& channel, const ChipState& state);

    std::vector<std::unique_ptr<Channel>> channels_;
    std::unordered_map<FT_HANDLE, Channel*> handles_;
    std::optional<std::string> flashDirectory_;
    std::optional<std::string> statsPath_;
    std::vector<FT_DEVICE_LIST_INFO_NODE> snapshot_;
    bool haveSnapshot_ = false;
    bool unplugged_ = false;
    bool powerCut_ = false;
    Trace underwayLog_;  // VORNA_SIM_UNDERWAY
    std::optional<PlugFile> plugFile_;
    std::vector<bool> plugged_;               // by module
    std::vector<std::uint64_t> generations_;  // by module
    std::unordered_set<FT_HANDLE> deadHandles_;
    bool serialDriverLoaded_ = true;
    bool serialDriverSet_ = false;  // `bound` given explicitly
    void plugInSerialDriver();
    void noteUnderway();
    double speedFactor_ = 0;  // 0: no pacing
};

// Every entry point holds this while it runs.
std::mutex& simMutex();
// The current world, built on first use. Call with simMutex held.
Sim& sim();
// Drops the current world; the next use builds a new one from the environment.
void resetSim();

}  // namespace vornasim
