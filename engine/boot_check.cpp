#include "engine/boot_check.h"

#include <vector>

#include "engine/flash_codes.h"
#include "engine/outcomes.h"
#include "engine/register_change.h"

namespace {

// What three address bytes reach.
constexpr std::uint32_t kThreeByteReach = 16u << 20;
// How much of the flash is read where a stream outside the image is looked for: its
// lead-in and the packets before its configuration data.
constexpr std::uint32_t kHeaderProbe = 4096;

wxString at(std::uint32_t address) { return wxString::Format("0x%06x", address); }

std::string hexCode(std::uint8_t code) { return wxString::Format("0x%02x", code).ToStdString(); }

// "top" from a .bit header's "top;UserID=0XFFFFFFFF;Version=2022.2".
std::string designName(const Image& image) {
    if (image.info().format != ImageFormat::Bitstream) return "";
    const std::string& design = image.info().design;
    return design.substr(0, design.find(';'));
}

}  // namespace

BootCheck::BootCheck(FlashPart& flash, const FlashPartInfo& part, std::uint32_t flashSize,
                     std::function<void(const wxString&)> log)
    : flash(flash), part(part), flashSize(flashSize), log(std::move(log)) {}

FT_STATUS BootCheck::check(const Image& image, const Policy& policy, std::string& refusal) {
    if (image.bitstreams().empty()) return FT_OK;
    refusal = deviceRefusal(image, policy);
    if (refusal.empty()) refusal = readRefusal(image);
    if (!refusal.empty()) return kStatusWouldNotBoot;
    FT_STATUS status = checkJumps(image, refusal);
    if (status == FT_OK && image.address() != 0) {
        std::optional<Bitstream> found;
        status = streamInFlash(0, found);
        if (found) atZero = std::make_pair(0u, *found);
    }
    if (status == FT_OK) status = checkQuad(image, policy, refusal);
    return status;
}

std::string BootCheck::deviceRefusal(const Image& image, const Policy& policy) const {
    if (policy.anyDevice) return "";
    for (const Bitstream& stream : image.bitstreams()) {
        if (!stream.idcode || kintex7Named(*stream.idcode) != nullptr) continue;
        return (wxString::Format("The bitstream at %s is for IDCODE 0x%08x, not a Kintex-7: the module's FPGA would "
                                 "not configure from it. Nothing was erased (--force programs it anyway)...",
                                 at(image.address() + stream.start), *stream.idcode))
            .ToStdString();
    }
    return "";
}

std::string BootCheck::readRefusal(const Image& image) const {
    for (const Bitstream& stream : image.bitstreams()) {
        const std::uint32_t start = image.address() + stream.start;
        if (!isReadCommand(stream.readCode, stream.width)) {
            return (wxString::Format("The bitstream at %s asks the FPGA to read with command %s on %d data lines, "
                                     "which no flash answers: the FPGA would read nothing. Nothing was erased...",
                                     at(start), hexCode(stream.readCode), stream.width))
                .ToStdString();
        }
        if (stream.addresses32 && !part.fourByteReads) {
            return (wxString::Format("The bitstream at %s is read with 32-bit addresses (%s), which the %s does not "
                                     "take: the FPGA would read nothing. Nothing was erased (build it without "
                                     "SPI_32BIT_ADDR)...",
                                     at(start), hexCode(stream.readCode), part.name))
                .ToStdString();
        }
        if (!stream.addresses32 && image.address() + stream.end > kThreeByteReach) {
            return (wxString::Format("The bitstream at %s reaches past 16 MiB, but is read with 24-bit addresses, "
                                     "which reach only the lowest 16 MiB: the FPGA would not read it whole. Nothing "
                                     "was erased (build it with SPI_32BIT_ADDR, or place it lower)...",
                                     at(start)))
                .ToStdString();
        }
    }
    return "";
}

FT_STATUS BootCheck::checkJumps(const Image& image, std::string& refusal) {
    for (const Bitstream& stream : image.bitstreams()) {
        if (!stream.jumpTo) continue;
        const std::uint32_t target = *stream.jumpTo;
        const bool inImage = target >= image.address() && target - image.address() < image.length();
        if (!inImage && !streamAt(image, target)) {
            std::optional<Bitstream> found;
            if (const FT_STATUS status = streamInFlash(target, found); status != FT_OK) {
                refusal = "The flash could not be read where the bitstream jumps: nothing was erased...";
                return status;
            }
            if (found) atTarget = std::make_pair(target, *found);
        }
        const std::optional<Found> next = streamAt(image, target);
        const wxString from = at(image.address() + stream.start);
        if (!next) {
            refusal = (wxString::Format("The bitstream at %s jumps to %s, where neither the image nor the flash holds "
                                        "a bitstream: the FPGA would fall back or hang. Nothing was erased (program "
                                        "the image it jumps to first)...",
                                        from, at(target)))
                          .ToStdString();
            return kStatusWouldNotBoot;
        }
        if (next->stream.jumpTo) {
            refusal = (wxString::Format("The bitstream at %s jumps to %s, whose bitstream jumps again: the FPGA would "
                                        "loop and never configure. Nothing was erased...",
                                        from, at(target)))
                          .ToStdString();
            return kStatusWouldNotBoot;
        }
    }
    return FT_OK;
}

FT_STATUS BootCheck::checkQuad(const Image& image, const Policy& policy, std::string& refusal) {
    // The streams the FPGA may read: the image's, and those read from the flash.
    std::vector<Found> streams;
    for (const Bitstream& stream : image.bitstreams()) streams.push_back({stream, image.address() + stream.start, true});
    if (atZero) streams.push_back({atZero->second, atZero->first, false});
    if (atTarget) streams.push_back({atTarget->second, atTarget->first, false});
    const Found* quadRead = nullptr;
    for (const Found& found : streams) {
        if (found.stream.width == 4 && quadRead == nullptr) quadRead = &found;
    }
    if (quadRead == nullptr) return FT_OK;
    std::uint8_t status = 0;
    std::uint8_t second = 0;
    FT_STATUS result = flash.readStatus(status);
    if (result == FT_OK) result = readSecond(flash, part, second);
    if (result != FT_OK) {
        refusal = "The flash's registers could not be read, so its quad enable bit is unknown: nothing was erased...";
        return result;
    }
    quadOn = quadEnabled(part, status, second);
    if (quadOn) return FT_OK;
    if (!policy.setQuadEnable || (status & flash::kStatusRegisterLocked) != 0) {
        const wxString way = policy.setQuadEnable ? "the status register is locked (SRWD is set), so the bit cannot be set"
                                                  : "--quad-enable sets the bit and goes on; 'vornaflash quad-enable on' "
                                                    "sets it alone";
        refusal = (wxString::Format("The bitstream at %s is read in x4 (%s), but the %s's quad enable bit is clear, "
                                    "so the flash would not answer the FPGA. Nothing was erased (%s)...",
                                    at(quadRead->at), hexCode(quadRead->stream.readCode), part.name, way))
                      .ToStdString();
        return kStatusWouldNotBoot;
    }
    RegisterWrite write = plannedWrite(part, RegisterChange::QuadOn, status, second);
    result = writeAndReadBack(flash, part, write);
    if (result == FT_OK && !tookEffect(part, RegisterChange::QuadOn, write)) result = kStatusWouldNotBoot;
    if (result != FT_OK) {
        refusal = "The quad enable bit could not be set: nothing was erased...";
        return result;
    }
    quadOn = true;
    log(wxString::Format("Quad enable set on the %s, every other register bit kept...", part.name));
    return FT_OK;
}

FT_STATUS BootCheck::streamInFlash(std::uint32_t address, std::optional<Bitstream>& found) {
    if (address >= flashSize) return FT_OK;
    std::vector<std::uint8_t> bytes(std::min(kHeaderProbe, flashSize - address));
    const FT_STATUS status = flash.read(bytes.data(), address, static_cast<std::uint32_t>(bytes.size()));
    if (status != FT_OK) return status;
    // Only the first stream counts: the FPGA configures from it or not at all.
    const std::vector<Bitstream> streams = findBitstreams(bytes.data(), bytes.size());
    if (streams.empty()) return FT_OK;
    const Bitstream& first = streams.front();
    if (first.start == 0 && (first.complete || first.cutOff || first.jumpTo)) found = first;
    return FT_OK;
}

std::optional<BootCheck::Found> BootCheck::streamAt(const Image& image, std::uint32_t address) const {
    // The FPGA reads on from the address to the first sync word: the stream after it,
    // unless another one's packets come first.
    std::uint32_t previousEnd = image.address();
    for (const Bitstream& stream : image.bitstreams()) {
        const std::uint32_t syncAt = image.address() + stream.syncAt;
        if (address >= previousEnd && address <= syncAt) return Found{stream, address, true};
        previousEnd = image.address() + stream.end;
    }
    if (atZero && atZero->first == address) return Found{atZero->second, address, false};
    if (atTarget && atTarget->first == address) return Found{atTarget->second, address, false};
    return std::nullopt;
}

std::string BootCheck::whyNot(const Found& found) const {
    const Bitstream& stream = found.stream;
    // Read from the flash, only the stream's start was: running out there is no fault.
    if (!stream.problem.empty() && (found.inImage || !stream.cutOff)) return stream.problem;
    if (stream.idcode && kintex7Named(*stream.idcode) == nullptr) {
        return wxString::Format("it is for IDCODE 0x%08x, not a Kintex-7", *stream.idcode).ToStdString();
    }
    if (stream.width == 4 && !quadOn) return "the flash does not answer its x4 read (quad enable is clear)";
    if (stream.jumpTo) return "it jumps on, and the FPGA never configures";
    return "";
}

std::string BootCheck::forecast(const Image& image) const {
    if (image.bitstreams().empty()) return "";
    std::optional<Found> found = streamAt(image, 0);
    if (!found) {
        return (wxString::Format("The flash holds no bitstream at 0x000000: the FPGA reads on from there and configures "
                                 "the first one it meets (this run's at %s, unless another lies before it)...",
                                 at(image.address() + image.bitstreams().front().start)))
            .ToStdString();
    }
    std::string jump;
    if (found->stream.jumpTo) {
        const std::uint32_t target = *found->stream.jumpTo;
        jump = " (the bitstream at 0x000000 jumps there)";
        found = streamAt(image, target);
        if (!found) return ("The FPGA will not configure: the bitstream at 0x000000 jumps to " + at(target) +
                            ", where no bitstream is...").ToStdString();
    }
    const wxString where = at(found->at);
    if (const std::string why = whyNot(*found); !why.empty()) {
        return ("The FPGA will not configure from the bitstream at " + where + ": " + why + "...").ToStdString();
    }
    const char* device = found->stream.idcode ? kintex7Named(*found->stream.idcode) : "a bitstream naming no device";
    const std::string name = found->inImage ? designName(image) : "";
    const std::string named = name.empty() ? "" : " '" + name + "'";
    return (wxString::Format("The FPGA will configure %s%s in x%d from %s%s%s", device, named.c_str(),
                             found->stream.width, where, jump.c_str(),
                             found->inImage ? "" : ", a bitstream this run did not write"))
        .ToStdString();
}
