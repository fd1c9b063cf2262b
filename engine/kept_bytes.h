// The bytes a run keeps (the tail of the image's last sector, a file's gaps), whatever
// ends it: saved in a journal on the host before the first erase, written back after a
// stop or a failure while the module answers, and written back from the journal by the
// next run on that module when it did not.
#pragma once

#include <wx/string.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/kept_journal.h"
#include "engine/module.h"
#include "engine/system_file.h"

class KeptBytes {
public:
    // Reads and writes through `module`'s flash; its lines go to `log`.
    KeptBytes(Module& module, std::function<void(const wxString&)> log);

    // The module a run works on names its journal; `twinListed`: another listed module
    // carries its serial. Null: no module, no journal.
    void chooseModule(const DeviceEntry* module, bool twinListed);
    // The journal an earlier run left for this module and its flash (as the module's
    // identification names it), written back first; one that does not fit is refused.
    FT_STATUS restoreEarlier(std::uint32_t flashSize);
    // Before the first erase: the kept ranges, and the floor of each of their sectors
    // (the old bytes AND what the run writes there: `image` from `imageAddress`, and
    // the words at `zeroedFirst`, which the run programs to 0 before it erases), saved.
    FT_STATUS save(const std::vector<KeptRange>& kept, const std::uint8_t* image, std::uint32_t imageAddress,
                   std::uint32_t imageLength, const std::vector<std::uint32_t>& zeroedFirst = {});
    // At a run's end: the kept bytes in place (verified with the image, or written back
    // and read back), and their journal removed; else the journal stays, said.
    void settle(const std::vector<KeptRange>& kept, bool verified, bool moduleLost);
    // Whether restoreEarlier began to erase or program an earlier run's kept bytes back.
    bool wroteBack() const { return writingBack; }
    // What a refusal after restoreEarlier says of the flash: "nothing was erased", but
    // for the sectors where an earlier run's kept bytes went back.
    wxString nothingErased() const;
    // The journal holding bytes the last run kept and could not put back, or an earlier
    // run's it could not write back; empty when none waits.
    std::string pending() const {
        const std::filesystem::path& waiting = file.empty() ? earlierLeft : file;
        return waiting.empty() ? "" : kept_journal::pathBytes(waiting);
    }
    // A journal of kept bytes waiting for that module with that flash; empty when none does.
    static std::string waitingFor(const DeviceEntry& module, const std::string& flashId);

private:
    // What a range of the flash came to: it held the bytes, it holds them now, its
    // bits are not on the way from them to erased, or it could not be done.
    enum class Rewrite { Equal, Written, NotErasedTowards, Failed };
    struct Mismatch {
        std::uint32_t address = 0;
        std::uint8_t found = 0;
        std::uint8_t kept = 0;
    };

    void release();
    bool restored = false;  // an earlier run's kept bytes went back in this run
    bool writingBack = false;  // this run began to erase or program them back
    FT_STATUS readFloors(const std::vector<KeptRange>& kept, const std::uint8_t* image, std::uint32_t imageAddress,
                         std::uint32_t imageLength, const std::vector<std::uint32_t>& zeroedFirst,
                         std::vector<KeptRange>& floors);
    // A journal's range the earlier run was to clear words of before its erase: its
    // sectors erased, as that run meant to, and every kept range in them written back.
    bool eraseAndWriteBack(const KeptRange& range, const Journal& journal);
    // Whether the run that saved the journal was to program words of `range` to 0 before
    // its erase: its floors allow less than the kept bytes there.
    static bool zeroedIn(const KeptRange& range, const Journal& journal);
    // Whether the flash still has every bit of the journal's floors set; none when a
    // read failed.
    std::optional<bool> standsOnFloors(const Journal& journal);
    // Makes a range of the flash hold the kept bytes again, by page programs where it
    // holds them erased or in part; `always` programs even what reads equal, so that
    // bits an erase cut short left weak become solid.
    Rewrite rewriteRange(const KeptRange& range, bool always);
    bool programRange(const KeptRange& range);
    FT_STATUS writeBack(const std::filesystem::path& journalFile, const Journal& journal);
    FT_STATUS refuse(const std::filesystem::path& journalFile, const wxString& why);
    bool remove(const std::filesystem::path& journalFile);

    Module& module;
    std::function<void(const wxString&)> log;
    JournalKey key;
    bool twin = false;
    std::filesystem::path file;
    std::filesystem::path earlierLeft;  // an earlier run's journal this run could not write back
    system_file::FileLock hold;
    Mismatch firstMismatch;
};
