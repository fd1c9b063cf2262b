// The command-line commands over the engine's operations.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "cli/stop_signals.h"
#include "cli/terminal_programmer.h"
#include "cli/terminal_text.h"
#include "d2xx/library.h"
#include "engine/flash_after.h"
#include "engine/flash_identity.h"
#include "engine/replacing_file.h"
#include "engine/system_file.h"

namespace {

constexpr std::size_t kSerialColumn = 16;  // the least width of the list's serial column

std::string describe(const wxString& text) { return text.utf8_str().data(); }

// D2XX libraries build their device list one caller at a time: modules at work at
// once each scan under this lock.
std::mutex& deviceListLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

int TerminalProgrammer::findModule(const Target& target, int& position) {
    if (programmer.link().binding().loadD2xxLibrary() != 0) {
        failure("the D2XX library could not be loaded");
        return kExitUnusable;
    }
    {
        const std::lock_guard<std::mutex> oneAtATime(deviceListLock());
        if (programmer.scanDevices() != FT_OK) {
            failure("the list of devices could not be read");
            return kExitUnusable;
        }
    }
    if (programmer.modules().count() == 0 && programmer.modules().unnamed() > 0) return reportHeldChannels();
    position = target.position;
    if (target.location) return findListed(target, position);
    if (!target.serial.empty()) return findBySerial(target, position);
    return kExitSuccess;
}

int TerminalProgrammer::findListed(const Target& target, int& position) {
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        const DeviceEntry& entry = programmer.modules().at(i);
        if (entry.location == *target.location && entry.serialBytes == target.serial) {
            position = static_cast<int>(i);
            return kExitSuccess;
        }
    }
    failure("the module is no longer listed (it was unplugged, or another one took its place)");
    return kExitUnusable;
}

int TerminalProgrammer::findBySerial(const Target& target, int& position) {
    std::vector<int> found;
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        if (namesSerial(programmer.modules().at(i).serialBytes, target.serial)) found.push_back(static_cast<int>(i));
    }
    if (found.size() == 1) {
        position = found.front();
        return kExitSuccess;
    }
    if (found.empty()) {
        std::string line = "no module with serial " + target.serial + " is listed";
        if (programmer.modules().leftOut() > 0) {
            line += " (only the first " + std::to_string(kMaxDevices) + " modules are; " +
                    std::to_string(programmer.modules().leftOut()) + " more were left out)";
        }
        failure(line);
        return kExitUnusable;
    }
    std::string positions;
    for (const int at : found) positions += (positions.empty() ? "" : ", ") + std::to_string(at);
    failure(std::to_string(found.size()) + " modules carry serial " + target.serial + " (positions " + positions +
            " in 'vornaflash list'): choose one with --module; nothing was touched");
    return kExitUnusable;
}

bool TerminalProgrammer::listedAsHeld(int position) {
    const DeviceEntry listed = programmer.modules().at(static_cast<std::uint32_t>(position));
    const std::lock_guard<std::mutex> oneAtATime(deviceListLock());
    if (programmer.scanDevices() != FT_OK) return false;
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        const DeviceEntry& entry = programmer.modules().at(i);
        if (entry.location == listed.location && entry.serialBytes == listed.serialBytes) return entry.busy;
    }
    return false;
}

void TerminalProgrammer::warnOfWaitingJournal(int position, const std::string& flashId) {
    if (!programmer.modules().lists(position)) return;
    const std::string journal = KeptBytes::waitingFor(programmer.modules().at(position), flashId);
    if (journal.empty()) return;
    failure("a run on this module that did not end left bytes it keeps in " + journal +
            ": they are not in the flash yet, and the next program run on it writes them back");
}

int TerminalProgrammer::listedModules(std::vector<ListedModule>& modules) {
    int position = 0;
    if (const int found = findModule(Target{}, position); found != kExitSuccess) return found;
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        const DeviceEntry& entry = programmer.modules().at(i);
        modules.push_back({entry.serialBytes, entry.location, "", entry.busy});
    }
    for (ListedModule& module : modules) {
        const std::string own = module.serial.size() > 1 && module.serial.back() == 'A'
                                    ? module.serial.substr(0, module.serial.size() - 1)
                                    : module.serial;
        const auto carriers = std::count_if(modules.begin(), modules.end(),
                                            [&module](const ListedModule& m) { return m.serial == module.serial; });
        char location[16];
        std::snprintf(location, sizeof location, "@%x", module.location);
        module.label = own.empty() ? std::string("no-serial") + location : carriers > 1 ? own + location : own;
    }
    return kExitSuccess;
}

int TerminalProgrammer::reportHeldChannels() {
    const std::uint32_t count = programmer.modules().unnamed();
    std::string hint = "unload it (sudo rmmod ftdi_sio)";
    for (const std::string& ours : d2xx::bundledLibraries()) {
        std::error_code missing;
        if (!std::filesystem::exists(ours, missing)) continue;
        hint += " or use the D2XX library that comes with vornaflash, which detaches it: --d2xx-library " +
                std::filesystem::weakly_canonical(ours, missing).string();
        break;
    }
    failure("no module found, but " + std::to_string(count) + " FTDI channel" + (count == 1 ? " is" : "s are") +
            " listed that cannot be read: another program has " + (count == 1 ? "it" : "them") +
            " open, or the kernel's serial driver holds " + (count == 1 ? "it" : "them") +
            ", which FTDI's library cannot take over; " + hint);
    return kExitHeld;
}

int TerminalProgrammer::loadImage(const Target& target) {
    if (target.decoded) {
        // Checked when it was decoded; each module's run says what it is again.
        programmer.image().share(*target.decoded);
        programmer.image().describe();
        std::string error;
        if (!target.unitPiece.empty() && !programmer.image().addPiece(target.unitOffset, target.unitPiece, error)) {
            failure(error + "; nothing was programmed");
            return kExitUnusable;
        }
        return kExitSuccess;
    }
    std::shared_ptr<const ImageBytes> image = target.image;
    if (!image) {
        const ImageRead read = readImageBytes(target.file, kImageBufferSize, [] { return stopSignal() != 0; });
        if (read.stopped) return interrupted();
        if (!read.image) {
            failure(read.problem);
            return kExitUnusable;
        }
        image = read.image;
    }
    programmer.image().chooseFormat(target.format);
    const std::uint32_t status =
        programmer.image().loadBytes(image->bytes.data(), image->bytes.size(), image->path, image->identity);
    if (status == kStatusBadImage) {
        failure(target.file + " was refused, nothing was touched");
        return kExitUnusable;
    }
    if (status == kStatusNoImageBuffer) {
        failure("no memory for the image");
        return kExitUnusable;
    }
    if (status != 0) {
        failure("cannot read " + target.file + ": " + describe(describeOutcome(status)));
        return kExitUnusable;
    }
    if (programmer.image().length() == 0) {
        failure(target.file + " is empty");
        return kExitUnusable;
    }
    const ImageInfo& info = programmer.image().info();
    if (info.format == ImageFormat::IntelHex && target.offsetGiven) {
        failure("an Intel HEX file places its data itself; --offset is for .bit and .bin images");
        return kExitUsage;
    }
    if (info.format != ImageFormat::IntelHex) programmer.image().setAddress(target.offset);
    if (info.length > kLargestFlashSize - programmer.image().address()) {
        failure(target.file + " is " + std::to_string(info.length) + " bytes" +
                (info.format == ImageFormat::Raw ? "" : " of data") + ", more than the largest flash holds " +
                (programmer.image().address() ? "behind the offset" : "(32 MiB)"));
        return kExitUnusable;
    }
    return kExitSuccess;
}

int TerminalProgrammer::checkImagePart(const Target& target) {
    const ImageInfo& image = programmer.image().info();
    if (image.format == ImageFormat::Bitstream && !isKintex7Part(image.part) && !target.force) {
        failure("the bitstream is for part " + image.part + ", not a Kintex-7; nothing was programmed "
                "(--force programs it anyway)");
        return kExitUnusable;
    }
    return kExitSuccess;
}

int TerminalProgrammer::takeImage(Target& target) {
    const ImageRead read = readImageBytes(target.file, kImageBufferSize, [] { return stopSignal() != 0; });
    if (read.stopped) return interrupted();
    if (!read.image) {
        failure(read.problem + "; nothing was programmed");
        return kExitUnusable;
    }
    target.image = read.image;
    if (const int refused = loadImage(target); refused != kExitSuccess) return refused;
    if (const int refused = checkImagePart(target); refused != kExitSuccess) return refused;
    auto decoded = std::make_shared<Image>([](const wxString&) {});
    decoded->share(programmer.image());
    target.decoded = std::move(decoded);
    return kExitSuccess;
}

int TerminalProgrammer::prepareDump(const Target& target) {
    if (!target.dump.empty() && sameFile(target.dump, target.file)) {
        failure("--dump " + target.dump + " is the image itself; it is never written over");
        return kExitUsage;
    }
    programmer.dump().choose(target.dump);
    // Before anything is erased: can the read-back be written there at all?
    if (const std::string why = target.dump.empty() ? "" : programmer.dump().claim(); !why.empty()) {
        failure("cannot write --dump " + target.dump + ": " + why + "; nothing was touched");
        return kExitUnusable;
    }
    return kExitSuccess;
}

int TerminalProgrammer::notOpened(const OpenFailure& why, int position) {
    const std::string module = "module " + std::to_string(position);
    switch (why.stage) {
        case OpenFailure::Stage::NotListed: failure("no module is listed at position " + std::to_string(position)); break;
        case OpenFailure::Stage::Open:
            failure(module + (why.status == FT_DEVICE_NOT_OPENED && listedAsHeld(position)
                                  ? " is held by another program, which has its channel open"
                                  : " could not be opened (" + describe(describeOutcome(why.status)) + ")"));
            break;
        case OpenFailure::Stage::SetUp: failure(module + " could not be set up"); break;
    }
    return kExitUnusable;
}

OperationWatch TerminalProgrammer::watchOperation(int position) {
    OperationWatch watch;
    watch.identified = [this, position](const std::string& identification) {
        warnOfWaitingJournal(position, identification);
    };
    return watch;
}

int TerminalProgrammer::runStatus(std::uint32_t status) {
    switch (status) {
        case FT_OK:
            if (!programmer.dump().lost()) return kExitSuccess;
            failure("the flash holds what was verified, but the read-back was not saved (see the line above)");
            return stopSignal() != 0 ? interrupted() : kExitUnusable;
        case kStatusVerifyMismatch:
            failure("the flash differs from the image");
            return kExitVerifyMismatch;
        case kStatusStopped: return interrupted();
        case kStatusProtected:
            failure("the flash is write-protected where the image goes; nothing was erased");
            return kExitUnusable;
        case kStatusWouldNotBoot:
            failure("the FPGA would not configure from the flash this run would leave (see the line above); " +
                    programmer.keptBytes().nothingErased().ToStdString());
            return kExitUnusable;
        case kStatusPartNotTaken:
            failure("the flash is a part the job does not take; nothing was erased");
            return kExitUnusable;
        case kStatusUnknownPart:
            failure(programmer.runPolicy().describedPart
                        ? "the flash is a part vornaflash does not know, and its SFDP cannot be used (see the line "
                          "above); nothing was erased"
                        : "the flash is a part vornaflash does not know; nothing was erased (--sfdp programs it as "
                          "its SFDP describes it; --force-part NAME takes it for one of: " + partNames() + ")");
            return kExitUnusable;
        case kStatusProtectBitSet:
            failure("the flash has a block-protect bit set, and --sfdp never changes the registers of a part the "
                    "table does not have; nothing was erased");
            return kExitUnusable;
        case kStatusEraseTest:
            failure("the flash's erase does not take the 64 KiB it should (see the lines above), so it is not "
                    "programmed: the sector the test tried is erased, or partly, the bytes around it are as they were" +
                    keptNote());
            return kExitUnusable;
        case kStatusLargeSectors:
            failure("the flash's sectors are larger than the 64 KiB this tool erases, so it does not program it "
                    "(see the line above); nothing was erased");
            return kExitUnusable;
        case kStatusPartDisagrees:
            failure("the flash describes itself otherwise than the table's part (see the line above); nothing was "
                    "erased");
            return kExitUnusable;
        default: {
            const std::string why = describe(describeOutcome(status));
            if (programmer.moduleStoppedAnswering()) {
                failure(stoppedAnswering(why));
                return kExitUnusable;
            }
            const std::optional<RunStep> step = programmer.failedStep();
            if (!step) {
                failure("the run failed (" + why + "), see the lines above");
                return kExitUnusable;
            }
            const std::string line = std::string("the run stopped: the ") + stepName(*step) + " failed (" + why + ")";
            failure(stepWritesFlash(*step) ? line + "; " + flashAfter(*step, false) : line);
            return kExitUnusable;
        }
    }
}

std::string TerminalProgrammer::stoppedAnswering(const std::string& why) const {
    const std::optional<RunStep> step = programmer.failedStep();
    std::string line = "the module stopped answering";
    if (step) line += std::string(" during the ") + stepName(*step);
    line += " (" + why + "): it was unplugged, or it lost power; ";
    return line + (step ? flashAfter(*step, true) : "nothing was erased or written");
}

std::string TerminalProgrammer::keptNote() const {
    const std::string journal = programmer.keptBytes().pending();
    return journal.empty() ? "" : "; the bytes it keeps are saved in " + journal +
                                      ", and the next run on this module writes them back";
}

std::string TerminalProgrammer::flashAfter(RunStep step, bool moduleLost) const {
    const std::string after =
        flashAfterFailure(step, programmer.image(), moduleLost, {"run the command again", "'vornaflash verify' checks it"});
    return (after.empty() ? std::string("nothing was erased or written") : after) + keptNote();
}

int TerminalProgrammer::interrupted() {
    const int number = stopSignal() != 0 ? stopSignal() : SIGINT;
    failure(std::string("interrupted by ") + signalName(number));
    return kExitSignalBase + number;
}

int TerminalProgrammer::list() {
    int unused = 0;
    if (const int found = findModule(Target(), unused); found != kExitSuccess) return found;
    if (programmer.modules().count() == 0) {
        failure("no module found");
        return kExitUnusable;
    }
    // An escaped or long serial widens its column, so descriptions stay in line.
    std::vector<std::string> serials;
    std::size_t width = kSerialColumn;
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        serials.push_back(forTerminal(describe(programmer.modules().at(i).serial)));
        width = std::max(width, characters(serials.back()));
    }
    std::printf("position  D2XX index  %s  description\n", padded("serial", width).c_str());
    for (std::uint32_t i = 0; i < programmer.modules().count(); ++i) {
        std::printf("%8u  %10u  %s  %s\n", i, programmer.modules().at(i).d2xxIndex, padded(serials[i], width).c_str(),
                    forTerminal(describe(programmer.modules().at(i).description.Strip(wxString::trailing))).c_str());
    }
    return kExitSuccess;
}

int TerminalProgrammer::program(const Target& target) {
    writingBegan = false;
    unitFieldRead.clear();
    phases = PhaseTimes();
    phaseTime = nullptr;
    runStarted = std::chrono::steady_clock::now();
    // Whatever ends the run, the phase under way ends with it.
    struct EndOfRun {
        TerminalProgrammer& programmer;
        ~EndOfRun() { programmer.endPhase(); }
    } endOfRun{*this};
    int position = 0;
    if (const int refused = prepareDump(target); refused != kExitSuccess) return refused;
    if (const int found = findModule(target, position); found != kExitSuccess) return found;
    if (position >= 0 && static_cast<std::uint32_t>(position) < programmer.modules().count()) {
        programmedSerial = programmer.modules().at(static_cast<std::uint32_t>(position)).serialBytes;
        programmedLocation = programmer.modules().at(static_cast<std::uint32_t>(position)).location;
        moduleFound = true;
    }
    if (const int refused = loadImage(target); refused != kExitSuccess) return refused;
    if (const int refused = checkImagePart(target); refused != kExitSuccess) return refused;
    if (stopSignal() != 0) return interrupted();
    if (programmer.checkProgrammable(position) != FT_OK) {
        failure("nothing was programmed");
        return kExitUnusable;
    }
    programmer.forcePart(target.forcedPart);
    programmer.setRunPolicy({true, true, true, target.force, target.quadEnable, target.acceptedParts, target.describedPart});
    const std::uint32_t status = target.fast ? programmer.programModuleFast(position) : programmer.programModule(position);
    // Another program has the channel open: nothing was tried, and that is no fault of
    // the module. Only the list says so; a channel that cannot be opened for another
    // reason answers the same status.
    held = status == FT_DEVICE_NOT_OPENED && programmer.failedStep() == RunStep::Open && listedAsHeld(position);
    if (held) {
        failure("the module is held by another program, which has its channel open; nothing was done");
        return kExitUnusable;
    }
    // A unit a job protects after its run, met again: it may hold the image already.
    if (status == kStatusProtected && target.protectAfter) return verifyProtectedUnit(target, position);
    const int exit = runStatus(status);
    endPhase();  // the run's phases end here; the protection after it is none of them
    phaseTime = nullptr;
    return exit == kExitSuccess && target.protectAfter ? protectAfterRun(target, position) : exit;
}

int TerminalProgrammer::verifyProtectedUnit(const Target& target, int position) {
    logMessage("The flash is write-protected, as this job leaves a unit: it is verified instead, nothing is written...");
    // The unit's own data went in with its first run: the image alone is compared.
    if (!target.unitPiece.empty()) programmer.image().share(*target.decoded);
    const OperationOutcome outcome = verifyModule(programmer, position, watchOperation(position));
    endPhase();
    phaseTime = nullptr;
    if (outcome.notOpened) return notOpened(*outcome.notOpened, position);
    if (outcome.status != FT_OK) {
        if (outcome.status == kStatusVerifyMismatch) {
            failure("the flash is write-protected where the image goes and does not hold it; nothing was erased");
            return kExitUnusable;
        }
        return runStatus(outcome.status);
    }
    verifiedProtected = true;
    // What the unit's data holds: the number its first run wrote, which the station checks.
    if (!target.unitPiece.empty()) {
        const std::uint32_t address = target.decoded->address() + target.unitOffset;
        const ReadOutcome field = readRange(programmer, position, address, static_cast<std::uint32_t>(target.unitPiece.size()),
                                            unitFieldRead, watchOperation(position));
        if (field.notOpened) return notOpened(*field.notOpened, position);
        if (field.status != FT_OK) {
            unitFieldRead.clear();
            return runStatus(field.status);
        }
    }
    return protectAfterRun(target, position);
}

int TerminalProgrammer::protectAfterRun(const Target& target, int position) {
    const ProtectOutcome outcome = changeRegisters(programmer, position, RegisterChange::Protect, target.forcedPart);
    if (outcome.refusal == ProtectOutcome::Refusal::None && !outcome.notOpened) {
        logMessage("The whole flash is write-protected now, as the job says...");
        return kExitSuccess;
    }
    protectionFailed = true;
    if (outcome.stopped()) return interrupted();
    const std::string why = outcome.notOpened ? "the module could not be opened again" : protectionRefusal(outcome, target.forcedPart);
    failure("the image is programmed and verified, but the flash could not be write-protected: " + why);
    return kExitUnusable;
}

void TerminalProgrammer::describedPartsAsAsked(const Target& target) {
    RunPolicy policy = programmer.runPolicy();
    policy.describedPart = target.describedPart;
    programmer.setRunPolicy(policy);
}

int TerminalProgrammer::verify(const Target& target) {
    describedPartsAsAsked(target);
    int position = 0;
    if (const int refused = prepareDump(target); refused != kExitSuccess) return refused;
    if (const int found = findModule(target, position); found != kExitSuccess) return found;
    if (const int refused = loadImage(target); refused != kExitSuccess) return refused;
    if (programmer.checkProgrammable(position) != FT_OK) {
        failure("nothing was verified");
        return kExitUnusable;
    }
    const OperationOutcome outcome = verifyModule(programmer, position, watchOperation(position));
    return outcome.notOpened ? notOpened(*outcome.notOpened, position) : runStatus(outcome.status);
}

int TerminalProgrammer::read(const Target& target) {
    describedPartsAsAsked(target);
    int position = 0;
    if (const int found = findModule(target, position); found != kExitSuccess) return found;
    // Before the flash is read: can the result be written at all? The file itself is
    // written only once the read is whole, so no way out leaves a temporary file; a
    // stream is opened now, so a FIFO without a reader is refused at once.
    ReplacingFile output;
    output.stopWhen([] { return stopSignal() != 0; });
    if (const std::string why = output.claim(target.file); !why.empty()) {
        failure("cannot write " + target.file + ": " + why);
        return kExitUnusable;
    }
    OperationWatch watch = watchOperation(position);
    watch.readBegins = [this](std::uint32_t length) {
        nextPhase = "read";
        setProgressRange(static_cast<std::int32_t>(length));
    };
    watch.progress = [this](std::uint32_t done) { setProgress(static_cast<std::int32_t>(done)); };
    std::vector<std::uint8_t> data;
    const ReadOutcome outcome = readRange(programmer, position, target.offset, target.length, data, watch);
    if (outcome.notOpened) return notOpened(*outcome.notOpened, position);
    if (outcome.pastFlash) {
        failure("the module's flash holds " + std::to_string(mebibytes(outcome.flashSize)) +
                " MiB: --offset and --length reach past it; nothing was read");
        return kExitUnusable;
    }
    if (outcome.status != FT_OK) return runStatus(outcome.status);
    if (!output.open(target.file) || !output.write(data.data(), data.size()) || !output.commit()) {
        failure("cannot write " + target.file + ": " + output.problem());
        return stopSignal() != 0 ? interrupted() : kExitUnusable;
    }
    progress.end();
    std::printf("%s\n", forTerminal("Read " + std::to_string(target.length) + " bytes from address 0x" +
                                     wxString::Format("%x", target.offset).ToStdString() + " into " + target.file +
                                     "...").c_str());
    return kExitSuccess;
}

namespace {

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) text += wxString::Format(text.empty() ? "%02x" : " %02x", byte).ToStdString();
    return text;
}

// A described part as a row of the table needs it: the facts its SFDP gave.
std::string describedRow(const FlashPartInfo& part) {
    return wxString::Format("manufacturer 0x%02x, memoryType 0x%02x, capacity 0x%02x, size %u MiB, sectorSize 64 KiB, "
                            "sectorEraseCode 0x%02x, pageSize %u, addressBytes %d, pageProgram {%.3f, %.3f} ms, "
                            "sectorErase {%.0f, %.0f} ms, chipErase {%.0f, %.0f} ms",
                            part.manufacturer, part.memoryType, part.capacity, mebibytes(part.size),
                            part.sectorEraseCode, part.pageSize, part.addressBytes, part.pageProgram.typical,
                            part.pageProgram.maximum, part.sectorErase.typical, part.sectorErase.maximum,
                            part.chipErase.typical, part.chipErase.maximum)
        .ToStdString();
}

std::string protectionText(const FlashPartInfo& part, std::uint8_t status, std::uint8_t second) {
    const ProtectedRange range = part.protectedRange(status, second);
    if (range.size == 0) return "none";
    if (range.first == 0 && range.size == part.size) return "all";
    return wxString::Format("0x%06x-0x%06x", range.first, range.first + range.size - 1).ToStdString();
}

std::string quadText(const FlashPartInfo& part, std::uint8_t status, std::uint8_t second) {
    if (part.quadEnable.in == RegisterBit::In::Nowhere) return "no bit";
    return part.quadEnable.isSet(status, second) ? "set" : "clear";
}

}  // namespace

int TerminalProgrammer::info(const Target& target) {
    describedPartsAsAsked(target);
    int position = 0;
    if (const int found = findModule(target, position); found != kExitSuccess) return found;
    const InfoOutcome outcome = readInfo(programmer, position);
    if (outcome.notOpened) return notOpened(*outcome.notOpened, position);
    if (outcome.stopped()) return interrupted();
    if (outcome.status != FT_OK) {
        failure("the flash could not be read");
        return kExitUnusable;
    }
    std::printf("module %d: %s, serial %s (D2XX index %u)\n", position,
                forTerminal(describe(programmer.modules().at(position).description.Strip(wxString::trailing))).c_str(),
                forTerminal(describe(programmer.modules().at(position).serial)).c_str(), programmer.modules().at(position).d2xxIndex);
    const std::uint8_t* id = outcome.identification;
    std::printf("flash: %s\n", describe(describeIdentification(id, kInfoIdentificationBytes)).c_str());
    for (const wxString& line : describeStatusRegister(outcome.statusRegister, outcome.partShown(), outcome.secondRegister)) {
        std::printf("%s\n", describe(line).c_str());
    }
    if (!outcome.uniqueId.empty()) std::printf("unique ID: %s\n", hexBytes(outcome.uniqueId).c_str());
    printDescription(outcome, target.partReport);
    std::fflush(stdout);
    warnOfWaitingJournal(position, wxString::Format("%02x %02x %02x %02x %02x %02x", id[0], id[1], id[2], id[3], id[4],
                                                    id[5]).ToStdString());
    return kExitSuccess;
}

void TerminalProgrammer::printDescription(const InfoOutcome& outcome, bool partReport) {
    if (partReport) {
        std::printf("part report\nID (0x9f): %s\n",
                    hexBytes({outcome.identification, outcome.identification + kInfoIdentificationBytes}).c_str());
        std::printf("status register (0x05): 0x%02x\n", outcome.statusRegister);
        if (const FlashPartInfo* part = outcome.partShown(); part != nullptr && part->secondRegisterCode() != 0) {
            std::printf("register 0x%02x: 0x%02x\n", part->secondRegisterCode(), outcome.secondRegister);
        }
        for (const std::string& line : sfdp::hexDump(outcome.sfdpTables)) std::printf("%s\n", line.c_str());
    }
    for (const std::string& line : sfdp::describe(outcome.sfdp)) std::printf("%s\n", line.c_str());
    if (outcome.part != nullptr && outcome.sfdp.present) {
        if (outcome.disagreements.empty()) {
            std::printf("  the table's %s agrees with it on size, sector erase and addressing\n", outcome.part->name);
        }
        for (const std::string& line : outcome.disagreements) {
            std::printf("  differs from the table's %s: %s\n", outcome.part->name, line.c_str());
        }
    }
    if (outcome.part == nullptr && outcome.described) {
        std::printf("  taken as it describes itself (--sfdp): %s\n", describedRow(*outcome.described).c_str());
    } else if (outcome.part == nullptr && programmer.runPolicy().describedPart) {
        std::printf("  --sfdp cannot take it: %s\n", outcome.notDescribed.c_str());
    }
    if (partReport && outcome.part == nullptr && !outcome.described) {
        std::string why;
        if (const auto row = sfdp::partFrom(outcome.sfdp, outcome.identification, why)) {
            std::printf("  as a row of the table: %s\n", describedRow(*row).c_str());
        }
    }
}

TerminalProgrammer::Registers TerminalProgrammer::registersNow(const Target& target) {
    Registers registers;
    int position = 0;
    if (findModule(target, position) != kExitSuccess) return registers;
    const InfoOutcome outcome = readInfo(programmer, position);
    if (outcome.notOpened || outcome.status != FT_OK || outcome.part == nullptr) return registers;
    registers.protection = protectionText(*outcome.part, outcome.statusRegister, outcome.secondRegister);
    registers.quadEnable = quadText(*outcome.part, outcome.statusRegister, outcome.secondRegister);
    registers.uniqueId = hexBytes(outcome.uniqueId);
    return registers;
}

int TerminalProgrammer::describeImage(const Target& target) {
    // The loader describes a bitstream or HEX file itself; a raw one it leaves alone.
    if (const int refused = loadImage(target); refused != kExitSuccess) return refused;
    if (programmer.image().info().format == ImageFormat::Raw) std::printf("raw binary, %u bytes\n", programmer.image().length());
    const std::uint32_t sectors = (programmer.image().length() + kSectorSize - 1) / kSectorSize - programmer.image().sectorsWithoutData();
    std::printf("flash: 0x%06x-0x%06x, %u sector%s of 64 KiB erased\n", programmer.image().address(), programmer.image().address() + programmer.image().length() - 1,
                sectors, sectors == 1 ? "" : "s");
    if (const std::uint32_t alone = programmer.image().sectorsWithoutData(); alone > 0) {
        std::printf("the %u sector%s between them that the file places no data in %s left alone\n", alone,
                    alone == 1 ? "" : "s", alone == 1 ? "is" : "are");
    }
    if (const std::uint32_t unplaced = programmer.image().info().keptGapBytes(kSectorSize); unplaced > 0) {
        std::printf("the %u bytes the file does not place in those sectors are kept: read before the erase, "
                    "written back\n",
                    unplaced);
    }
    if (const std::uint32_t kept = Image::sectorTailAfter(programmer.image().address(), programmer.image().length()); kept > 0) {
        std::printf("the %u bytes after the image in its last sector are kept: read before the erase, written back\n",
                    kept);
    }
    return kExitSuccess;
}

int TerminalProgrammer::setProtection(const Target& target, bool protect) {
    return changeRegistersOf(target, protect ? RegisterChange::Protect : RegisterChange::Unprotect);
}

int TerminalProgrammer::setQuadEnable(const Target& target, bool on) {
    return changeRegistersOf(target, on ? RegisterChange::QuadOn : RegisterChange::QuadOff);
}

namespace {

const char* changeDone(RegisterChange change) {
    switch (change) {
        case RegisterChange::Protect: return "The whole flash is write-protected...";
        case RegisterChange::Unprotect: return "The flash is no longer write-protected...";
        case RegisterChange::QuadOn: return "Quad enable is set: the flash answers an x4 bitstream's read...";
        case RegisterChange::QuadOff: return "Quad enable is clear: an x4 bitstream will not configure from this flash...";
    }
    return "";
}

}  // namespace

int TerminalProgrammer::changeRegistersOf(const Target& target, RegisterChange change) {
    int position = 0;
    if (const int found = findModule(target, position); found != kExitSuccess) return found;
    const ProtectOutcome outcome = changeRegisters(programmer, position, change, target.forcedPart);
    if (outcome.notOpened) return notOpened(*outcome.notOpened, position);
    if (outcome.refusal == ProtectOutcome::Refusal::None) {
        logMessage(changeDone(change));
        return kExitSuccess;
    }
    const bool quad = change == RegisterChange::QuadOn || change == RegisterChange::QuadOff;
    if (outcome.refusal == ProtectOutcome::Refusal::Locked && quad) {
        failure("the status register is locked (SRWD is set, and the flash's W# pin may hold it): the quad enable bit "
                "was left as it is");
        return kExitUnusable;
    }
    if (outcome.refusal == ProtectOutcome::Refusal::NoQuadBit) {
        logMessage(std::string("The ") + outcome.part->name +
                   " has no quad enable bit: its x4 read always answers; nothing was written...");
        return kExitSuccess;
    }
    if (outcome.stopped()) return interrupted();
    failure(protectionRefusal(outcome, target.forcedPart));
    return kExitUnusable;
}

std::string TerminalProgrammer::protectionRefusal(const ProtectOutcome& outcome, const FlashPartInfo* forced) {
    using Refusal = ProtectOutcome::Refusal;
    const std::string why = describe(describeOutcome(outcome.status));
    switch (outcome.refusal) {
        case Refusal::None:
        case Refusal::Unreadable: return "the flash could not be read";
        case Refusal::NoFlash: return "no flash answers (its ID reads " + outcome.answered + "): nothing was changed";
        case Refusal::PartDiffers:
            return "the flash answers ID " + outcome.answered + ", a " + outcome.known->name + ", not a " + forced->name +
                   ": --force-part is for a flash vornaflash does not know; nothing was changed";
        case Refusal::UnknownPart:
            return "the flash answers ID " + outcome.answered + ", a part vornaflash does not know, so its protection "
                   "bits are unknown: nothing was changed (--force-part NAME takes it for one of: " + partNames() + ")";
        case Refusal::Locked:
            return "the status register is locked (SRWD is set, and the flash's W# pin may hold it): "
                   "the protection was left as it is";
        case Refusal::ModuleLost:
            return "the module stopped answering during the status register write (" + why + "): it was unplugged, or "
                   "it lost power; the register holds its old value or the new one, as far as the write had come: run "
                   "the command again once the module is back";
        case Refusal::UnreadAfter: return "the status register could not be read after the write (" + why + ")";
        case Refusal::ReadsOther:
            return wxString::Format("the status register reads 0x%02x after writing 0x%02x (register 0x%02x reads "
                                    "0x%02x): the change did not take",
                                    outcome.after, outcome.wanted, outcome.part->secondRegisterCode(),
                                    outcome.secondRegister).ToStdString();
        case Refusal::NoQuadBit: return "the part has no quad enable bit";
        case Refusal::Disagrees: {
            std::string lines;
            for (const std::string& line : outcome.disagreement) lines += (lines.empty() ? "" : "; ") + line;
            return "the flash is taken for a " + std::string(outcome.part->name) +
                   ", but its own description (SFDP) differs from the table: " + lines + "; nothing was changed";
        }
        case Refusal::TurnedAround:
            return wxString::Format("register 0x%02x (0x%02x) turns the protection around: %u bytes at 0x%06x are "
                                    "protected",
                                    outcome.part->secondRegisterCode(), outcome.secondRegister, outcome.range.size,
                                    outcome.range.first).ToStdString();
    }
    return why;
}
