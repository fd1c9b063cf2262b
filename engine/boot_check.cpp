#include "engine/boot_check.h"

#include <vector>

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

// A stream whose bytes ran out before its end: read from the flash, only its lead-in was.
bool onlyItsStartRead(const Bitstream& stream) { return stream.cutOff; }

}  // namespace

BootCheck::BootCheck(FlashPart& flash, const FlashPartInfo& part, std::uint32_t flashSize,
                     std::function<void(const wxString&)> log)
    : flash(flash), part(part), flashSize(flashSize), log(std::move(log)) {}

FT_STATUS BootCheck::check(const Image& image, const Policy& policy, std::string& refusal) {
    if (image.bitstreams().empty()) return FT_OK;
    refusal = deviceRefusal(image, policy);
    if (refusal.empty()) refusal = addressRefusal(image);
    if (!refusal.empty()) return kStatusWouldNotBoot;
    FT_STATUS status = checkQuad(image, policy, refusal);
    if (status == FT_OK) status = checkJumps(image, refusal);
    if (status == FT_OK && image.address() != 0) {
        std::optional<Bitstream> found;
        status = streamInFlash(0, found);
        if (found) atZero = std::make_pair(0u, *found);
    }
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

std::string BootCheck::addressRefusal(const Image& image) const {
    for (const Bitstream& stream : image.bitstreams()) {
        const std::uint32_t start = image.address() + stream.start;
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

FT_STATUS BootCheck::checkQuad(const Image& image, const Policy& policy, std::string& refusal) {
    const Bitstream* quadRead = nullptr;
    for (const Bitstream& stream : image.bitstreams()) {
        if (stream.width == 4 && quadRead == nullptr) quadRead = &stream;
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
    if (!policy.setQuadEnable) {
        refusal = (wxString::Format("The bitstream at %s is read in x4 (%s), but the %s's quad enable bit is clear, "
                                    "so the flash would not answer the FPGA. Nothing was erased (--quad-enable sets "
                                    "the bit and goes on; 'vornaflash quad-enable on' sets it alone)...",
                                    at(image.address() + quadRead->start), hexCode(quadRead->readCode), part.name))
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

FT_STATUS BootCheck::checkJumps(const Image& image, std::string& refusal) {
    for (const Bitstream& stream : image.bitstreams()) {
        if (!stream.jumpTo || streamAt(image, *stream.jumpTo)) continue;
        const std::uint32_t target = *stream.jumpTo;
        const bool inImage = target >= image.address() && target - image.address() < image.length();
        std::optional<Bitstream> found;
        if (!inImage) {
            if (const FT_STATUS status = streamInFlash(target, found); status != FT_OK) {
                refusal = "The flash could not be read where the bitstream jumps: nothing was erased...";
                return status;
            }
        }
        if (found) {
            atTarget = std::make_pair(target, *found);
            continue;
        }
        refusal = (wxString::Format("The bitstream at %s jumps to %s, where neither the image nor the flash holds a "
                                    "bitstream: the FPGA would fall back or hang. Nothing was erased (program the "
                                    "image it jumps to first)...",
                                    at(image.address() + stream.start), at(target)))
                      .ToStdString();
        return kStatusWouldNotBoot;
    }
    return FT_OK;
}

FT_STATUS BootCheck::streamInFlash(std::uint32_t address, std::optional<Bitstream>& found) {
    if (address >= flashSize) return FT_OK;
    std::vector<std::uint8_t> bytes(std::min(kHeaderProbe, flashSize - address));
    const FT_STATUS status = flash.read(bytes.data(), address, static_cast<std::uint32_t>(bytes.size()));
    if (status != FT_OK) return status;
    for (const Bitstream& stream : findBitstreams(bytes.data(), bytes.size())) {
        if (stream.start == 0 && (stream.complete || onlyItsStartRead(stream))) found = stream;
        break;
    }
    return FT_OK;
}

std::optional<Bitstream> BootCheck::streamAt(const Image& image, std::uint32_t address) const {
    // The FPGA reads on from the address to the first sync word: the stream after it,
    // unless another one's packets come first.
    std::uint32_t previousEnd = image.address();
    for (const Bitstream& stream : image.bitstreams()) {
        const std::uint32_t syncAt = image.address() + stream.syncAt;
        if (address >= previousEnd && address <= syncAt) return stream;
        previousEnd = image.address() + stream.end;
    }
    if (atZero && atZero->first == address) return atZero->second;
    if (atTarget && atTarget->first == address) return atTarget->second;
    return std::nullopt;
}

std::string BootCheck::forecast(const Image& image) const {
    if (image.bitstreams().empty()) return "";
    std::optional<Bitstream> stream = streamAt(image, 0);
    std::uint32_t from = 0;
    std::string jump;
    if (stream && stream->jumpTo && stream->problem.empty()) {
        const std::uint32_t target = *stream->jumpTo;
        jump = " (the bitstream at 0x000000 jumps there)";
        from = target;
        stream = streamAt(image, target);
    }
    const wxString where = at(from);
    if (!stream) return ("The FPGA will not configure: the flash holds no bitstream at " + where + "...").ToStdString();
    if (!stream->problem.empty() && !onlyItsStartRead(*stream)) {
        return ("The FPGA will not configure from the bitstream at " + where + ": " + stream->problem + "...")
            .ToStdString();
    }
    const char* device = stream->idcode ? kintex7Named(*stream->idcode) : nullptr;
    if (device == nullptr) return ("The FPGA will not configure from the bitstream at " + where + ": it is not for a Kintex-7...").ToStdString();
    if (stream->width == 4 && !quadOn) {
        return ("The FPGA will not configure from the bitstream at " + where +
                ": the flash does not answer its x4 read (quad enable is clear)...")
            .ToStdString();
    }
    const bool ours = image.address() <= from && from - image.address() < image.length();
    const std::string name = ours ? designName(image) : "";
    const std::string named = name.empty() ? "" : " '" + name + "'";
    return (wxString::Format("The FPGA will configure %s%s in x%d from %s%s%s", device, named.c_str(), stream->width,
                             where, jump.c_str(), ours ? "" : ", a bitstream this run did not write"))
        .ToStdString();
}
