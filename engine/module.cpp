// Opening a listed module as an SPI master, letting go of it, and what its flash
// answered: the one way in and the one way out of every use of a module.
#include "engine/module.h"

#include <algorithm>

#include "engine/flash_codes.h"
#include "engine/shown_text.h"

namespace {

using flash::kNoFlashAnswer;
// A silent flash is judged by these first bytes alone, though kPartProbeBytes are read.
constexpr std::size_t kJedecIdBytes = 3;

}  // namespace

Module::Module() = default;

void Module::setLog(const std::function<void(const wxString&)>& log) {
    logLine = log;
    d2xx.setLog(log);
    flashPart.setLog(log);
}

FT_STATUS Module::openByIndex(int d2xxIndex) {
    spi.reset();
    return d2xx.openByIndex(d2xxIndex);
}

FT_STATUS Module::openWhereListed(const DeviceEntry& listed) {
    spi.reset();
    return d2xx.openByLocation(listed.location);
}

FT_STATUS Module::checkSerial(const DeviceEntry& listed) {
    // Compared with serialBytes, not with the shown serial, whose control characters and invalid
    // UTF-8 are escaped.
    std::string serial;
    const FT_STATUS status = d2xx.openedSerial(serial);
    if (status == FT_OK && serial == listed.serialBytes) return FT_OK;
    // Another module sits where the listed one was: it was swapped since the scan.
    close();
    if (logLine) {
        logLine(wxString::Format("The channel opened is %s, not %s as listed: the list of modules changed, "
                                 "nothing was done...",
                                 status == FT_OK ? shown::text(serial) : wxString("unknown"), listed.serial));
    }
    // The serial read fine but was another's: returning that FT_OK would pass a closed channel off
    // as the listed module.
    return status == FT_OK ? FT_DEVICE_NOT_FOUND : status;
}

FT_STATUS Module::setUp() {
    const FT_STATUS status = d2xx.InitMPSSE();
    return status == FT_OK ? spi.InitSPI() : status;
}

// `failed` is set ahead of each stage, so it means something only when the status is not FT_OK:
// after a success it reads SetUp. A swapped module counts as Open. When setUp fails, nothing here
// closes the channel; that is left to the caller.
FT_STATUS Module::connect(const DeviceEntry& listed, OpenStage& failed) {
    failed = OpenStage::Open;
    const FT_STATUS opened = openWhereListed(listed);
    if (opened != FT_OK) return opened;
    if (const FT_STATUS same = checkSerial(listed); same != FT_OK) return same;
    failed = OpenStage::SetUp;
    return setUp();
}

void Module::close() {
    // Held writes need the channel still open, so they go out first. The flush's status is dropped
    // here: whoever needs it flushes beforehand, as lowerControlLine does.
    spi.mpsse().flush();
    spi.reset();
    d2xx.closeDevice();
}

FT_STATUS Module::release() {
    spi.endFrame();
    // A write command dropped half way may have left the write enable latch set.
    if (spi.takeAbandonedCommand()) flashPart.writeDisable();
    FT_STATUS released = lowerControlLine();
    // A transfer that failed once leaves the channel out of step, and the next write
    // brings it back first: a module that still answers gets its control line low.
    secondTry = released != FT_OK && isOpen() && answers();
    // secondTry says only that a second attempt was made; the returned status says how it ended.
    // If the first fails, the module answers and the second succeeds, release gives FT_OK with
    // secondTry true.
    if (secondTry) released = lowerControlLine();
    close();
    return released;
}

FT_STATUS Module::lowerControlLine() {
    const FT_STATUS lowered = spi.controlPinLow();
    return lowered == FT_OK ? spi.mpsse().flush() : lowered;
}

// `id` must have room for kPartProbeBytes. The old text and part go before the read, so a failed
// one leaves neither behind to be taken for this flash's.
FT_STATUS Module::readIdentification(std::uint8_t* id) {
    identificationText.clear();
    takeFor(nullptr);
    const FT_STATUS answered = flashPart.readIdentification(id, kPartProbeBytes);
    if (answered != FT_OK) return answered;
    for (std::size_t i = 0; i < kPartProbeBytes; ++i) {
        identificationText += wxString::Format("%s%02x", i == 0 ? "" : " ", id[i]).utf8_str().data();
    }
    return FT_OK;
}

bool Module::silent(const std::uint8_t* id) {
    // Each byte is tested on its own, so a mix such as 00 ff 00 is silent too, while 20 00 00 is
    // not.
    return std::all_of(id, id + kJedecIdBytes, [](std::uint8_t b) { return b == 0x00 || b == kNoFlashAnswer; });
}

PartChoice Module::choosePart(const std::uint8_t* id, const FlashPartInfo* forced) {
    using Verdict = PartChoice::Verdict;
    PartChoice choice;
    // Tested before `forced` is looked at, so a forced part is never taken where no flash answers.
    if (silent(id)) {
        choice.verdict = Verdict::NoFlash;
        return choice;
    }
    // Parts are compared by address: `forced` has to be the very entry findPart returns, as an
    // equal copy would come out as Differs.
    choice.known = findPart(id, kPartProbeBytes);
    // Its own part's commands, sizes and register bits are known: another's would be wrong.
    if (choice.known != nullptr && forced != nullptr && choice.known != forced) {
        choice.verdict = Verdict::Differs;
        return choice;
    }
    choice.part = choice.known != nullptr ? choice.known : forced;
    choice.verdict = choice.known != nullptr ? Verdict::Known : forced != nullptr ? Verdict::Forced : Verdict::Unknown;
    return choice;
}

// Only the pointer is kept, so `info` must outlive its use here. Setting the part through this
// method keeps takenFor and flashPart in step.
void Module::takeFor(const FlashPartInfo* info) {
    takenFor = info;
    flashPart.identifiedAs(info);
}

FT_STATUS Module::probe(const char* nothingDone, bool described) {
    std::uint8_t id[kPartProbeBytes] = {};
    const FT_STATUS answered = readIdentification(id);
    if (answered != FT_OK) return answered;
    const PartChoice choice = choosePart(id, nullptr);
    if (choice.verdict == PartChoice::Verdict::NoFlash) {
        log(wxString::Format("No flash answers (its ID reads %02x %02x %02x): %s...", id[0], id[1], id[2],
                             nothingDone));
        return kStatusNoAnswer;
    }
    if (const FT_STATUS read = readDescription(id); read != FT_OK) {
        log(wxString::Format("The flash's SFDP could not be read: %s...", nothingDone));
        return read;
    }
    takeFor(choice.part);
    // Needs both steps above: it compares the part just taken with the description just read. On a
    // refusal the part stays taken until the next readIdentification.
    if (const wxString refusal = disagreement(nothingDone); !refusal.empty()) {
        log(refusal);
        return kStatusPartDisagrees;
    }
    // Without `described`, an unknown flash still gives FT_OK: identifiedPart() is then null and
    // flashSize() falls back to kFlashSize.
    if (choice.part != nullptr || !described) return FT_OK;
    std::string why;
    if (takeDescribed(id, why)) return FT_OK;
    log(wxString::Format("The flash answers ID %02x %02x %02x, a part this tool does not know, and --sfdp cannot "
                         "take it: %s; %s...",
                         id[0], id[1], id[2], wxString::FromUTF8(why), nothingDone));
    return kStatusUnknownPart;
}

FT_STATUS Module::readDescription(const std::uint8_t* id) {
    // Cleared first, so a failed read cannot leave an earlier flash's description for disagreement
    // or takeDescribed to use.
    sfdpDescription = sfdp::Description{};
    const FT_STATUS read = sfdp::read(flashPart, sfdpTables);
    if (read != FT_OK) {
        sfdpTables = sfdp::Tables{};
        return read;
    }
    sfdpDescription = sfdp::parse(sfdpTables, id);
    return FT_OK;
}

wxString Module::disagreement(const char* nothingDone) const {
    if (takenFor == nullptr || takenFor->protection == ProtectionScheme::Described) return {};
    const std::vector<std::string> lines = sfdp::disagreements(*takenFor, sfdpDescription);
    if (lines.empty()) return {};
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "; ") + line;
    return wxString::Format("The flash is taken for a %s, but its own description (SFDP) differs from the table: "
                            "%s; %s...",
                            takenFor->name, wxString::FromUTF8(joined), nothingDone);
}

bool Module::takeDescribed(const std::uint8_t* id, std::string& why) {
    // takenFor will point into describedPart, so a part taken from it earlier must be let go
    // before this assignment; in probe, readIdentification has done so.
    describedPart = sfdp::partFrom(sfdpDescription, id, why);
    if (!describedPart) return false;
    takeFor(&*describedPart);
    return true;
}

void Module::log(const wxString& line) const {
    if (logLine) logLine(line);
}
