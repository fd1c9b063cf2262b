// One module as the programmer reaches it: channel A through the D2XX binding, the
// SPI bus over it and the flash on the bus. The one way in (opened where a list showed
// it, checked to be the listed one, set up as an SPI master) and the one way out (a
// command left half sent dropped, chip select high, the control line low, the
// channel closed), and what its flash answered to its identification.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "d2xx/cd2xx.h"
#include "engine/flash_part.h"
#include "engine/flash_parts.h"
#include "engine/sfdp.h"
#include "engine/spi_bus.h"

// The part a flash is taken for: the one its identification names; a part forced on
// it only where the table does not know the identification, never on a flash the
// table knows as another; none where no flash answers.
struct PartChoice {
    enum class Verdict {
        Known,    // the table knows the identification (and a part forced is that one)
        Forced,   // the table does not know it: taken for the part forced on it
        NoFlash,  // the identification reads all 00 or ff
        Differs,  // a part was forced on a flash the table knows as another
        Unknown,  // the table does not know it, and no part was forced
    };
    Verdict verdict = Verdict::Unknown;
    const FlashPartInfo* known = nullptr;  // the part the identification names
    const FlashPartInfo* part = nullptr;   // the part taken: null but for Known and Forced
};

// A module as the device list showed it.
struct DeviceEntry {
    // The first 27 bytes of the channel's description, and its serial number, shown
    // as text (shown::text: control characters and bytes that are not UTF-8 escaped).
    wxString description;
    std::uint32_t d2xxIndex = 0;
    wxString serial;
    std::string serialBytes;     // the serial number as D2XX lists it, byte for byte
    std::uint32_t location = 0;  // where the channel sits on USB (its LocId): one per channel
    bool busy = false;  // open elsewhere when listed: another program has it
};

class Module {
public:
    Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Where the binding's and the flash's lines go, and what the flash's waits ask
    // between their polls (FlashPart::setStopCheck).
    void setLog(const std::function<void(const wxString&)>& log);
    void setStopCheck(std::function<bool()> check) { flashPart.setStopCheck(std::move(check)); }

    cd2xx& binding() { return d2xx; }
    SpiBus& bus() { return spi; }
    FlashPart& flash() { return flashPart; }

    // A channel by D2XX index, or a listed module's channel A where the list showed it
    // (the list may have changed since: not by index).
    FT_STATUS openByIndex(int d2xxIndex);
    FT_STATUS openWhereListed(const DeviceEntry& listed);
    // FT_OK when the open channel's serial is the listed one's; else another module
    // sits there now: the channel is closed again and a line says so.
    FT_STATUS checkSerial(const DeviceEntry& listed);
    // Channel A in MPSSE mode and the SPI bus at rest.
    FT_STATUS setUp();
    // All three; `failed` says whether opening or setting up went wrong. Nothing is
    // logged but a swapped module's line: the caller says it its way.
    enum class OpenStage { Open, SetUp };
    FT_STATUS connect(const DeviceEntry& listed, OpenStage& failed);
    // Held writes out, the channel closed.
    void close();
    // The end of every use: a command left half sent is dropped by the flash (and its
    // write enable cleared), chip select high, control line low, channel closed. The
    // control line's status: a module lost as it is released fails here.
    FT_STATUS release();
    // Whether the last release lowered the control line only on a second try, a
    // write having failed on the first.
    bool releasedOnSecondTry() const { return secondTry; }
    bool isOpen() const { return d2xx.isOpen(); }
    // Whether the open channel still answers: after an unplug or a power cut it does not.
    bool answers() { return d2xx.answers(); }

    // Reads the flash's identification (kPartProbeBytes) and keeps it as text; the
    // part taken is forgotten until takeFor.
    FT_STATUS readIdentification(std::uint8_t* id);
    // The identification read last ("20 ba 18 10 00 00"), "" when none was.
    const std::string& identification() const { return identificationText; }
    // Whether an identification is no flash's: the data line floating, or held low.
    static bool silent(const std::uint8_t* id);
    // The one lookup of a flash's part, `forced` (or null) the part a user forces.
    static PartChoice choosePart(const std::uint8_t* id, const FlashPartInfo* forced);
    // The part the flash is taken for (null: none the table knows); commands then take
    // its address bytes and its status bits.
    void takeFor(const FlashPartInfo* info);
    const FlashPartInfo* identifiedPart() const { return takenFor; }
    // The flash's size: the identified part's, else the 16 MiB three address bytes reach.
    std::uint32_t flashSize() const { return takenFor != nullptr ? takenFor->size : kFlashSize; }
    // For a use outside a Program run (read, verify): reads the flash's ID and takes
    // it for its part (null: one the table does not know). A flash that does not
    // answer is said in a line ending `nothingDone` and gives kStatusNoAnswer.
    // With `described` (--sfdp), a flash the table does not know is taken for the part
    // its SFDP describes, or refused (kStatusUnknownPart). A known part whose SFDP
    // disagrees with the table is refused (kStatusPartDisagrees).
    FT_STATUS probe(const char* nothingDone, bool described = false);

    // What the flash says of itself (SFDP), read and parsed: FT_OK with or without
    // SFDP; a failed read is its status, and what was kept is forgotten.
    FT_STATUS readDescription(const std::uint8_t* id);
    const sfdp::Tables& describedTables() const { return sfdpTables; }
    const sfdp::Description& description() const { return sfdpDescription; }
    // The line refusing a part taken whose SFDP disagrees with the table on size,
    // sector erase or addressing, ending `nothingDone`; empty when they agree, the
    // flash says nothing, or no part is taken.
    wxString disagreement(const char* nothingDone) const;
    // --sfdp: the flash taken for the part its description gives; false with why.
    bool takeDescribed(const std::uint8_t* id, std::string& why);

private:
    cd2xx d2xx;
    SpiBus spi{d2xx};
    FlashPart flashPart{spi};
    std::function<void(const wxString&)> logLine;
    std::string identificationText;
    void log(const wxString& line) const;
    // The control line driven low, the write sent now.
    FT_STATUS lowerControlLine();
    bool secondTry = false;
    const FlashPartInfo* takenFor = nullptr;
    sfdp::Tables sfdpTables;
    sfdp::Description sfdpDescription;
    // The part an SFDP-described flash is taken for; its own, never another module's.
    std::optional<FlashPartInfo> describedPart;
};
