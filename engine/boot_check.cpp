#include "engine/boot_check.h"

#include <algorithm>
#include <vector>

#include "engine/boot_safe_order.h"
#include "engine/flash_codes.h"
#include "engine/outcomes.h"
#include "engine/register_change.h"

namespace {

// What three address bytes reach.
constexpr std::uint32_t kThreeByteReach = 16u << 20;
// How much of the flash is read where a stream outside the image is looked for: its
// lead-in and the packets before its configuration data.
constexpr std::uint32_t kHeaderProbe = 4096;
// How many more reads follow a stream the flash holds past its configuration data.
constexpr int kMostReadsAhead = 64;

wxString at(std::uint32_t address) { return wxString::Format("0x%06x", address); }

std::string hexCode(std::uint8_t code) { return wxString::Format("0x%02x", code).ToStdString(); }

// "top" from a .bit header's "top;UserID=0XFFFFFFFF;Version=2022.2".
std::string designName(const Image& image) {
    if (image.info().format != ImageFormat::Bitstream) return "";
    const std::string& design = image.info().design;
    return design.substr(0, design.find(';'));
}

constexpr std::uint8_t kSyncWord[] = {0xAA, 0x99, 0x55, 0x66};
// An IDCODE's device bits: its revision aside.
constexpr std::uint32_t kIdcodeDeviceBits = 0x0FFFFFFF;

// The stream the FPGA follows reading `view` (the flash from `viewAddress`) from
// `address` towards `stream`: the first sync word on the way, on any byte, starts it,
// even one no design flow wrote.
Bitstream firstSyncedFrom(const RunView& view, std::uint32_t address, const Bitstream& stream) {
    const std::uint8_t* from = view.bytes + (address - view.address);
    const std::uint8_t* sync = view.bytes + stream.syncAt;
    const std::uint8_t* found = std::search(from, sync, std::begin(kSyncWord), std::end(kSyncWord));
    if (found == sync) return stream;
    return bitstreamAt(view.bytes, view.length, static_cast<std::uint32_t>(found - view.bytes));
}

std::string deviceNamed(std::uint32_t idcode) {
    const char* name = kintex7Named(idcode);
    return name != nullptr ? name : wxString::Format("IDCODE 0x%08x", idcode).ToStdString();
}

// Whether a golden image and the one it jumps to name two devices: one FPGA is not both.
bool twoDevices(const Bitstream& golden, const Bitstream& target) {
    return golden.idcode && target.idcode &&
           (*golden.idcode & kIdcodeDeviceBits) != (*target.idcode & kIdcodeDeviceBits);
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
    FT_STATUS status = checkJumps(image, policy, refusal);
    if (status == FT_OK && image.address() != 0) {
        std::optional<Bitstream> found;
        status = streamInFlash(0, found);
        if (found) atZero = std::make_pair(0u, *found);
        // A golden image the flash holds already: where it jumps counts too.
        if (status == FT_OK && found && found->jumpTo) status = readJumpTarget(image, *found->jumpTo);
        if (status == FT_OK && !found) status = findFirstBelow(image);
        if (status != FT_OK) refusal = "The flash could not be read where the FPGA starts: nothing was erased...";
    }
    if (status == FT_OK) refusal = overwrittenRefusal(image);
    if (!refusal.empty()) return status == FT_OK ? kStatusWouldNotBoot : status;
    return checkQuad(image, policy, refusal);
}

FT_STATUS BootCheck::findFirstBelow(const Image& image) {
    // Reading on from 0, the FPGA meets the first one there is; a multiboot image
    // starts where a sector does.
    const std::uint32_t end = std::min(image.address(), kThreeByteReach);  // where its reads wrap to 0
    for (std::uint32_t sector = kSectorSize; sector < end; sector += kSectorSize) {
        std::optional<Bitstream> found;
        if (const FT_STATUS status = streamInFlash(sector, found); status != FT_OK) return status;
        if (!found) continue;
        firstBelow = std::make_pair(sector, *found);
        return FT_OK;
    }
    return FT_OK;
}

std::string BootCheck::overwrittenRefusal(const Image& image) const {
    for (const auto* held : {&atZero, &atTarget, &firstBelow}) {
        if (!*held) continue;
        const std::uint32_t start = (*held)->first;
        const Bitstream& stream = (*held)->second;
        // Its configuration data, and the packets after it, as far as its header says.
        const std::uint64_t from = start + std::uint64_t{stream.start};
        const std::uint64_t to =
            start + (stream.cutOff ? std::max<std::uint64_t>(stream.reach, stream.end) + kHeaderProbe : stream.end);
        if (!writesInto(image, start + stream.syncAt, from, to)) continue;
        return (wxString::Format("The flash holds a bitstream at %s whose data runs to 0x%06llx, into the sectors this "
                                 "run erases: the FPGA would follow its header into the new data and hang. Nothing "
                                 "was erased (place the image past that bitstream, or write it again)...",
                                 at(start), static_cast<unsigned long long>(to - (stream.cutOff ? kHeaderProbe : 0))))
            .ToStdString();
    }
    return "";
}

bool BootCheck::writesInto(const Image& image, std::uint32_t syncAt, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t imageStart = image.address();
    const std::uint64_t low = std::max(from, imageStart);
    const std::uint64_t high = std::min(to, imageStart + image.length() + Image::sectorTailAfter(image.address(), image.length()));
    if (low >= high) return false;
    // A sync word at the start of a sector the run erases is programmed to 0 before the
    // first erase: until its kept bytes are back the stream has none. Only what the
    // file places in it breaks it then.
    const std::uint32_t syncSector = (syncAt - image.address()) / kSectorSize * kSectorSize;
    const bool disarmed = syncAt >= image.address() && syncAt - image.address() < image.length() &&
                          image.sectorHoldsData(syncSector) && syncAt % kSectorSize < BootSafeOrder::kOldHeaderProbe;
    if (disarmed) {
        return image.info().placesDataIn(static_cast<std::uint32_t>(low - imageStart),
                                         static_cast<std::uint32_t>(std::min<std::uint64_t>(high - imageStart, image.length())));
    }
    // Else every sector the run erases under it breaks it for as long as the run lasts.
    for (std::uint64_t offset = (low - imageStart) / kSectorSize * kSectorSize; offset < high - imageStart;
         offset += kSectorSize) {
        if (offset >= image.length() || image.sectorHoldsData(static_cast<std::uint32_t>(offset))) return true;
    }
    return false;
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

std::string BootCheck::switchRefusal(const SpiRead& read, std::uint32_t start) const {
    if (read.width == 0) {
        return (wxString::Format("The bitstream at %s sets BSPI's reserved bus width (bits 9-8 both set), for "
                                 "which the FPGA's read is not documented. Nothing was erased...",
                                 at(start)))
            .ToStdString();
    }
    if (!isReadCommand(read.code, read.width)) {
        return (wxString::Format("The bitstream at %s asks the FPGA to read with command %s on %d data lines, "
                                 "which no flash answers: the FPGA would read nothing. Nothing was erased...",
                                 at(start), hexCode(read.code), read.width))
            .ToStdString();
    }
    if (read.addresses32 && !part.fourByteReads) {
        return (wxString::Format("The bitstream at %s is read with 32-bit addresses (%s), which the %s does not "
                                 "take: the FPGA would read nothing. Nothing was erased (build it without "
                                 "SPI_32BIT_ADDR)...",
                                 at(start), hexCode(read.code), part.name))
            .ToStdString();
    }
    return "";
}

std::string BootCheck::readRefusal(const Image& image) const {
    for (const Bitstream& stream : image.bitstreams()) {
        const std::uint32_t start = image.address() + stream.start;
        // Every read on the way counts: the FPGA must get past each to reach the next.
        for (const SpiRead& read : stream.switches) {
            if (std::string refusal = switchRefusal(read, start); !refusal.empty()) return refusal;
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

FT_STATUS BootCheck::checkJumps(const Image& image, const Policy& policy, std::string& refusal) {
    for (const Bitstream& stream : image.bitstreams()) {
        if (!stream.jumpTo) continue;
        if (const FT_STATUS status = readJumpTarget(image, *stream.jumpTo); status != FT_OK) {
            refusal = "The flash could not be read where the bitstream jumps: nothing was erased...";
            return status;
        }
        refusal = jumpRefusal(image, stream, policy);
        if (!refusal.empty()) return kStatusWouldNotBoot;
    }
    return FT_OK;
}

FT_STATUS BootCheck::readJumpTarget(const Image& image, std::uint32_t target) {
    // Where the file places no byte, the flash keeps what it holds: read it.
    if (target >= kThreeByteReach || placedByFile(image, target, target + 1) || streamAt(image, target)) return FT_OK;
    std::optional<Bitstream> found;
    const FT_STATUS status = streamInFlash(target, found);
    if (found) atTarget = std::make_pair(target, *found);
    return status;
}

std::string BootCheck::jumpRefusal(const Image& image, const Bitstream& stream, const Policy& policy) const {
    const std::uint32_t target = *stream.jumpTo;
    const wxString from = at(image.address() + stream.start);
    if (target >= kThreeByteReach) {
        return (wxString::Format("The bitstream at %s jumps to %s, past 16 MiB: the FPGA's read after a jump, like "
                                 "its first, takes three address bytes, which reach only the lowest 16 MiB. Nothing "
                                 "was erased (place the image it jumps to lower)...",
                                 from, at(target)))
            .ToStdString();
    }
    const std::optional<Found> jumpedTo = streamAt(image, target);
    if (!jumpedTo) {
        return (wxString::Format("The bitstream at %s jumps to %s, where neither the image nor the flash holds a "
                                 "bitstream: the FPGA would fall back or hang. Nothing was erased (program the image "
                                 "it jumps to first)...",
                                 from, at(target)))
            .ToStdString();
    }
    if (twoDevices(stream, jumpedTo->stream) && !policy.anyDevice) {
        return (wxString::Format("The bitstream at %s, for the %s, jumps to %s, whose bitstream is for the %s: the "
                                 "module's FPGA is one of the two, and would not configure from the other. Nothing "
                                 "was erased (--force programs it anyway)...",
                                 from, deviceNamed(*stream.idcode), at(target), deviceNamed(*jumpedTo->stream.idcode)))
            .ToStdString();
    }
    if (jumpedTo->stream.jumpTo) {
        return (wxString::Format("The bitstream at %s jumps to %s, whose bitstream jumps again: the FPGA would loop "
                                 "and never configure. Nothing was erased...",
                                 from, at(target)))
            .ToStdString();
    }
    return "";
}

FT_STATUS BootCheck::checkQuad(const Image& image, const Policy& policy, std::string& refusal) {
    // The streams the FPGA may read: the image's, and those read from the flash.
    std::vector<Found> streams;
    for (const Bitstream& stream : image.bitstreams()) streams.push_back({stream, image.address() + stream.start, true});
    if (atZero) streams.push_back({atZero->second, atZero->first, false});
    if (atTarget) streams.push_back({atTarget->second, atTarget->first, false});
    const Found* quadRead = nullptr;
    for (const Found& found : streams) {
        if (found.stream.readsOnFourLines() && quadRead == nullptr) quadRead = &found;
    }
    if (quadRead == nullptr) return FT_OK;
    const auto& switches = quadRead->stream.switches;
    const SpiRead x4 = *std::find_if(switches.begin(), switches.end(), [](const SpiRead& read) { return read.width == 4; });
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
                                    at(quadRead->at), hexCode(x4.code), part.name, way))
                      .ToStdString();
        return kStatusWouldNotBoot;
    }
    // Set once every other check has passed, just before the first erase.
    quadToSet = RegisterReadings{status, second};
    quadOn = true;
    return FT_OK;
}

FT_STATUS BootCheck::setQuadEnableIfAsked(std::string& refusal) {
    if (!quadToSet) return FT_OK;
    RegisterWrite write = plannedWrite(part, RegisterChange::QuadOn, quadToSet->status, quadToSet->second);
    quadToSet.reset();
    FT_STATUS result = writeAndReadBack(flash, part, write);
    if (result == FT_OK && !tookEffect(part, RegisterChange::QuadOn, write)) result = kStatusWouldNotBoot;
    if (result != FT_OK) {
        quadOn = false;
        refusal = "The quad enable bit could not be set";
        return result;
    }
    log(wxString::Format("Quad enable set on the %s, every other register bit kept...", part.name));
    return FT_OK;
}

FT_STATUS BootCheck::streamInFlash(std::uint32_t address, std::optional<Bitstream>& found) {
    if (address >= flashSize) return FT_OK;
    std::vector<std::uint8_t> bytes(std::min(kHeaderProbe, flashSize - address));
    const FT_STATUS status = flash.read(bytes.data(), address, static_cast<std::uint32_t>(bytes.size()));
    if (status != FT_OK) return status;
    // The FPGA follows the first sync word it meets, on any byte, and no other.
    const auto sync = std::search(bytes.begin(), bytes.end(), std::begin(kSyncWord), std::end(kSyncWord));
    if (sync == bytes.end()) return FT_OK;
    found = bitstreamAt(bytes.data(), bytes.size(), static_cast<std::uint32_t>(sync - bytes.begin()));
    // On past each stretch of configuration data: the packets between and after them,
    // or what stands there instead.
    for (int read = 0; read < kMostReadsAhead && found->cutOff && address + found->resumeAt < flashSize; ++read) {
        const std::uint64_t from = address + found->resumeAt;
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderProbe, flashSize - from)));
        if (const FT_STATUS more = flash.read(bytes.data(), static_cast<std::uint32_t>(from),
                                              static_cast<std::uint32_t>(bytes.size()));
            more != FT_OK) {
            return more;
        }
        continueBitstream(*found, bytes.data(), bytes.size());
    }
    return FT_OK;
}

bool BootCheck::placedByFile(const Image& image, std::uint32_t from, std::uint32_t to) {
    if (from < image.address() || to - image.address() > image.length()) return false;
    return image.info().placesAll(from - image.address(), to - image.address());
}

RunView BootCheck::viewOf(const Image& image, const std::vector<std::uint8_t>* written) {
    if (written == nullptr) return {image.bytes(), image.address(), image.length()};
    return {written->data(), image.address(), static_cast<std::uint32_t>(written->size())};
}

bool BootCheck::known(const Image& image, const std::vector<std::uint8_t>* written, std::uint32_t from,
                      std::uint32_t to) {
    if (written == nullptr) return placedByFile(image, from, to);
    // After the run: the sectors it writes, the bytes it keeps in them included.
    if (from < image.address() || to - image.address() > written->size()) return false;
    for (std::uint32_t offset = (from - image.address()) / kSectorSize * kSectorSize; offset < to - image.address();
         offset += kSectorSize) {
        if (offset < image.length() && !image.sectorHoldsData(offset)) return false;
    }
    return true;
}

std::optional<BootCheck::Found> BootCheck::syncedInRun(const Image& image, const std::vector<std::uint8_t>& written,
                                                       std::uint32_t address) {
    if (address < image.address() || address - image.address() >= written.size()) return std::nullopt;
    // As far as the bytes the run leaves are known, from the address on.
    std::uint32_t end = address - image.address();
    while (end < written.size() && known(image, &written, image.address() + end, image.address() + end + 1)) {
        end = std::min<std::uint32_t>((end / kSectorSize + 1) * kSectorSize, static_cast<std::uint32_t>(written.size()));
    }
    const auto from = written.begin() + (address - image.address());
    const auto sync = std::search(from, written.begin() + end, std::begin(kSyncWord), std::end(kSyncWord));
    if (sync == written.begin() + end) return std::nullopt;
    const Bitstream stream = bitstreamAt(written.data(), written.size(), static_cast<std::uint32_t>(sync - written.begin()));
    return Found{stream, address, false};
}

std::optional<BootCheck::Found> BootCheck::streamAt(const Image& image, std::uint32_t address,
                                                    const std::vector<std::uint8_t>* written) const {
    // The FPGA reads on from the address to the first sync word: the stream after it,
    // unless another one's packets come first. Only bytes the run knows count: those
    // the file places, and after the run those it keeps.
    std::uint32_t previousEnd = image.address();
    for (const Bitstream& stream : image.bitstreams()) {
        const std::uint32_t syncAt = image.address() + stream.syncAt;
        if (address >= previousEnd && address <= syncAt) {
            if (!known(image, written, address, syncAt)) break;
            const Bitstream synced = firstSyncedFrom(viewOf(image, written), address, stream);
            // One whose sync word the run only kept is not the run's.
            const std::uint32_t syncedAt = image.address() + synced.syncAt;
            const bool own = synced.syncAt == stream.syncAt ||
                             placedByFile(image, syncedAt, syncedAt + BootSafeOrder::kSyncWordBytes);
            return Found{synced, address, own};
        }
        previousEnd = image.address() + stream.end;
    }
    // Past its last stream, the bytes the run leaves may hold an old one.
    if (written != nullptr) {
        if (std::optional<Found> old = syncedInRun(image, *written, address)) return old;
    }
    if (atZero && atZero->first == address) return Found{atZero->second, address, false};
    if (firstBelow && address == 0) return Found{firstBelow->second, 0, false};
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
    for (const SpiRead& read : stream.switches) {
        if (read.width == 0) return "it sets BSPI's reserved bus width";
        if (!isReadCommand(read.code, read.width) || (read.addresses32 && !part.fourByteReads)) {
            return "the " + std::string(part.name) + " does not answer its read (" + hexCode(read.code) + ")";
        }
    }
    if (stream.readsOnFourLines() && !quadOn) return "the flash does not answer its x4 read (quad enable is clear)";
    if (stream.jumpTo) return "it jumps on, and the FPGA never configures";
    return "";
}

std::string BootCheck::forecast(const Image& image, const std::vector<std::uint8_t>& written) const {
    if (image.bitstreams().empty()) return "";
    const std::optional<Found> found = streamAt(image, 0, &written);
    if (!found) return noneAtZero(image);
    if (found->stream.jumpTo) return afterJump(image, *found, written);
    if (firstBelow && !atZero) {
        return configures(image, *found, " (the first bitstream it meets, at " + at(firstBelow->first).ToStdString() + ")");
    }
    return configures(image, *found, "");
}

std::string BootCheck::noneAtZero(const Image& image) const {
    const Bitstream& first = image.bitstreams().front();
    const std::uint32_t firstStart = image.address() + first.start;
    if (firstStart >= kThreeByteReach) {
        return (wxString::Format("The flash holds no bitstream at 0x000000, and the FPGA's reads from there take three "
                                 "address bytes, which reach only the lowest 16 MiB: it never meets this run's "
                                 "bitstream at %s...",
                                 at(firstStart)))
            .ToStdString();
    }
    const std::string why = whyNot({first, firstStart, true});
    if (!why.empty()) {
        return (wxString::Format("The flash holds no bitstream at 0x000000, and the FPGA would not configure from "
                                 "this run's at %s either: %s...",
                                 at(firstStart), why))
            .ToStdString();
    }
    return (wxString::Format("The flash holds no bitstream at 0x000000: the FPGA reads on from there and configures "
                             "the first one it meets (this run's at %s, unless another lies before it)...",
                             at(firstStart)))
        .ToStdString();
}

std::string BootCheck::afterJump(const Image& image, const Found& golden, const std::vector<std::uint8_t>& written) const {
    const std::uint32_t target = *golden.stream.jumpTo;
    const std::optional<Found> next = target < kThreeByteReach ? streamAt(image, target, &written) : std::nullopt;
    // A configuration error the fallback logic sees; a stream it hangs on raises none.
    std::string failed;
    if (!next) {
        if (!golden.stream.watchdog) {
            return ("The FPGA will not configure: the bitstream at 0x000000 jumps to " + at(target) +
                    ", where no bitstream is, and without its watchdog it never falls back...")
                .ToStdString();
        }
        failed = "holds no bitstream";
    } else if (twoDevices(golden.stream, next->stream) ||
               (next->stream.idcode && kintex7Named(*next->stream.idcode) == nullptr)) {
        failed = "is for the " + deviceNamed(*next->stream.idcode);
    } else {
        return configures(image, *next, " (the bitstream at 0x000000 jumps there)");
    }
    // Fallback: the image at 0 again, its jump left out.
    Found fallback = golden;
    fallback.stream.jumpTo.reset();
    return configures(image, fallback,
                      (" by fallback (where it jumps, " + at(target) + ", " + failed + ")").ToStdString());
}

std::string BootCheck::configures(const Image& image, const Found& found, const std::string& how) const {
    const wxString where = at(found.at);
    if (const std::string why = whyNot(found); !why.empty()) {
        return ("The FPGA will not configure from the bitstream at " + where + ": " + why + "...").ToStdString();
    }
    const char* device = found.stream.idcode ? kintex7Named(*found.stream.idcode) : "a bitstream naming no device";
    const std::string name = found.inImage ? designName(image) : "";
    const std::string named = name.empty() ? "" : " '" + name + "'";
    return (wxString::Format("The FPGA will configure %s%s in x%d from %s%s%s", device, named.c_str(),
                             found.stream.width, where, how.c_str(),
                             found.inImage ? "" : ", a bitstream this run did not write"))
        .ToStdString();
}
