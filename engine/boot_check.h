// What the module's FPGA needs of a flash a Program run writes bitstreams into,
// checked before anything is written: a Kintex-7's IDCODE, a read the flash answers
// (its command, its width, the part's quad path for x4, addresses it reaches), and a
// bitstream where a golden image jumps that does not jump on. After the run, what the
// FPGA will configure from the flash.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/bitstream.h"
#include "engine/flash_part.h"
#include "engine/flash_parts.h"
#include "engine/image.h"

// Flash bytes the check reads streams in: `length` of them from `address`.
struct RunView {
    const std::uint8_t* bytes;
    std::uint32_t address;
    std::uint32_t length;
};

class BootCheck {
public:
    struct Policy {
        bool anyDevice = false;      // --force: a bitstream for another device too
        bool setQuadEnable = false;  // --quad-enable: set the part's quad bit where x4 needs it
    };
    // `log` says what the run changed: a quad enable bit it set.
    BootCheck(FlashPart& flash, const FlashPartInfo& part, std::uint32_t flashSize,
              std::function<void(const wxString&)> log);

    // Before the erase: FT_OK to go on, or a failure with `refusal` the line that says
    // why and how to go on. Nothing is written.
    FT_STATUS check(const Image& image, const Policy& policy, std::string& refusal);
    // The quad enable bit, where the check found it clear and --quad-enable asked for
    // it: set (read-modify-write, read back) once nothing else refuses the run, just
    // before its first erase. FT_OK when nothing was asked; else `refusal` says what
    // failed, for the caller to say what the flash holds.
    FT_STATUS setQuadEnableIfAsked(std::string& refusal);
    // After a verified run: "The FPGA will configure XC7K325T 'top' in x4 from
    // 0x000000", or why it will not; empty for an image that holds no bitstream.
    // `written`: the bytes the run wrote from the image's address, the bytes it kept among them.
    std::string forecast(const Image& image, const std::vector<std::uint8_t>& written) const;

private:
    // A stream the FPGA finds, in the image or read from the flash (only its start).
    struct Found {
        Bitstream stream;
        std::uint32_t at = 0;  // where the FPGA starts reading for it
        bool inImage = false;
    };
    std::string deviceRefusal(const Image& image, const Policy& policy) const;
    std::string readRefusal(const Image& image) const;
    // Why the FPGA could not take one read a stream switches to; empty when it can.
    std::string switchRefusal(const SpiRead& read, std::uint32_t start) const;
    // Whether the file places every byte of [from, to) (flash addresses).
    static bool placedByFile(const Image& image, std::uint32_t from, std::uint32_t to);
    FT_STATUS checkJumps(const Image& image, const Policy& policy, std::string& refusal);
    // Where a jump leads outside the bytes the file places: what the flash holds there, read now.
    FT_STATUS readJumpTarget(const Image& image, std::uint32_t target);
    // Why the FPGA would not follow a stream's jump; empty when it would.
    std::string jumpRefusal(const Image& image, const Bitstream& stream, const Policy& policy) const;
    FT_STATUS checkQuad(const Image& image, const Policy& policy, std::string& refusal);
    // The first stream the flash holds at `address` (outside the image), read now.
    FT_STATUS streamInFlash(std::uint32_t address, std::optional<Bitstream>& found);
    // The stream the FPGA finds reading on from `address`: the image's, or one read
    // from the flash before the run.
    // `written`, after the run: the bytes it left from the image's address.
    std::optional<Found> streamAt(const Image& image, std::uint32_t address,
                                  const std::vector<std::uint8_t>* written = nullptr) const;
    static RunView viewOf(const Image& image, const std::vector<std::uint8_t>* written);
    // Whether the run knows what [from, to) holds: before it, what the file places;
    // after it, the sectors it wrote.
    static bool known(const Image& image, const std::vector<std::uint8_t>* written, std::uint32_t from,
                      std::uint32_t to);
    // The first sync word the bytes the run left hold from `address` on, as far as they are known.
    static std::optional<Found> syncedInRun(const Image& image, const std::vector<std::uint8_t>& written,
                                            std::uint32_t address);
    // Why the FPGA would not configure from a stream it found; empty when it would.
    std::string whyNot(const Found& found) const;
    // A stream the flash holds (at 0, where a jump leads) whose data runs into the
    // sectors this run erases: why the FPGA would hang; empty when none does.
    std::string overwrittenRefusal(const Image& image) const;
    // Where the flash holds no stream at 0: the first one at a sector's start below the image.
    FT_STATUS findFirstBelow(const Image& image);
    // Whether the run breaks a stream the flash holds over [from, to), its sync word at
    // `syncAt`: for as long as the run lasts, or for good.
    static bool writesInto(const Image& image, std::uint32_t syncAt, std::uint64_t from, std::uint64_t to);
    // The forecast where no stream is at 0, after a golden image's jump, and for the
    // stream the FPGA configures from (`how` it got there).
    std::string noneAtZero(const Image& image) const;
    std::string afterJump(const Image& image, const Found& golden, const std::vector<std::uint8_t>& written) const;
    std::string configures(const Image& image, const Found& found, const std::string& how) const;

    FlashPart& flash;
    const FlashPartInfo& part;
    std::uint32_t flashSize;
    std::function<void(const wxString&)> log;
    bool quadOn = true;
    // The registers as read when --quad-enable is to set the bit.
    struct RegisterReadings {
        std::uint8_t status;
        std::uint8_t second;
    };
    std::optional<RegisterReadings> quadToSet;
    // Streams read from the flash outside the image: at 0, and where a jump leads.
    std::optional<std::pair<std::uint32_t, Bitstream>> atZero;
    std::optional<std::pair<std::uint32_t, Bitstream>> atTarget;
    // Where the flash holds none at 0: the first the FPGA meets reading on, at a sector's
    // start below the image.
    std::optional<std::pair<std::uint32_t, Bitstream>> firstBelow;
};
