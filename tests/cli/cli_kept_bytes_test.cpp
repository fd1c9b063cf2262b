// The bytes a run promises to keep (after the image in its last sector) survive any
// ending: a run that loses its module leaves them in the journal, and the next run
// writes them back from it, never from a half-erased sector; a journal is applied to
// its own module and flash only, and a run that cannot save one erases nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/cli/run_vornaflash.h"
#include "tests/engine/image_files.h"
#include "tests/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
constexpr std::size_t kFlashSize = 16 * 1024 * 1024;
constexpr std::size_t kSectorSize = 65536;
constexpr std::size_t kImageSize = 300000;  // its last sector, the fifth, keeps 27680 bytes after it
constexpr std::size_t kLastSector = 4 * kSectorSize;
constexpr std::size_t kSectorsEnd = 5 * kSectorSize;
constexpr int kExitUnusable = 3;
// Kept bytes that an erase has on its way: every bit 1.
const Bytes kOnTheWayToErased(kSectorsEnd - kImageSize, 0xFF);
// The journal of the first module's channel A, its N25Q128A at USB location 0x1021.
constexpr const char* kJournalName = "module-VK000001A-flash-20ba18100000-usb-00001021.kept";

const Strings kQuietWorld = {"VORNA_SIM_DEVICES=", "VORNA_SIM_TRACE=", "VORNA_SIM_SPEED=", "VORNA_SIM_TIMING=",
                             "VORNA_SIM_PLUGGED=", "VORNA_SIM_FAULTS=", "VORNA_SIM_STATS=", "VORNA_SIM_UNDERWAY="};

class KeptBytes : public InWorkFolder<> {
protected:
    void SetUp() override {
        InWorkFolder::SetUp();
        state = dir / "state";
        old.resize(kFlashSize);
        for (std::size_t i = 0; i < kFlashSize; ++i) old[i] = static_cast<std::uint8_t>(i * 7 + i / 4096 + 3);
        writeBytes(dir / "flash" / "flash0.bin", old);
        image.resize(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + i / 256 + 1);
        writeBytes(dir / "design.bin", image);
    }

    Result run(const Strings& arguments, const Strings& settings = {}) {
        Strings environment = kQuietWorld;
        environment.push_back("XDG_STATE_HOME=" + state.string());
        environment.insert(environment.end(), settings.begin(), settings.end());
        return runVornaflash(dir, arguments, environment);
    }
    std::filesystem::path journalFolder() const { return state / "vornaflash" / "journal"; }
    std::vector<std::string> journals() const {
        std::vector<std::string> names;
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(journalFolder(), missing)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    Bytes flash() const { return readBytes(dir / "flash" / "flash0.bin"); }
    // A journal as a run writes it: its header lines, then the kept bytes after the
    // image and its last sector's floor, under their SHA-256. The floor unless given:
    // the flash's old bytes AND the image, and the kept bytes (which a run reads from
    // the flash, so they are the old bytes there), as a run would note it.
    void writeJournal(const std::string& name, const Bytes& kept, Bytes floor = {}, const std::string& usb = "00001021",
                      bool damaged = false) const {
        if (floor.empty()) {
            floor.assign(old.begin() + kLastSector, old.begin() + kSectorsEnd);
            for (std::size_t i = 0; i < kSectorSize; ++i) {
                const std::size_t at = kLastSector + i;
                floor[i] = at < kImageSize ? static_cast<std::uint8_t>(floor[i] & image[at]) : kept[at - kImageSize];
            }
        }
        Bytes data = kept;
        data.insert(data.end(), floor.begin(), floor.end());
        writeBytes(dir / "data.bin", data);
        const std::string digest = sha256Of(dir / "data.bin");
        if (damaged) data[5] ^= 0x01;
        std::filesystem::create_directories(journalFolder());
        std::ofstream out(journalFolder() / name, std::ios::binary);
        out << "vornaflash kept bytes 3\nmodule VK000001A\nusb " << usb << "\nflash 20 ba 18 10 00 00\nsha256 " << digest
            << "\nrange " << kImageSize << " " << kept.size() << "\nfloor " << kLastSector << " " << floor.size()
            << "\ndata\n";
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // The journal written with one of its header lines changed.
    void editJournal(const std::string& line, const std::string& instead) const {
        writeJournal(kJournalName, kOnTheWayToErased);
        const Bytes bytes = readBytes(journalFolder() / kJournalName);
        std::string text(bytes.begin(), bytes.end());
        text.replace(text.find(line), line.size(), instead);
        writeBytes(journalFolder() / kJournalName, Bytes(text.begin(), text.end()));
    }
    static std::string sha256Of(const std::filesystem::path& path) {
        std::FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
        char digest[65] = {};
        const bool read = pipe != nullptr && std::fread(digest, 1, 64, pipe) == 64;
        if (pipe != nullptr) ::pclose(pipe);
        return read ? digest : "";
    }
    // The calls of a run at which an operation is under way, from the emulator's log.
    std::vector<std::pair<std::uint64_t, std::string>> underway(const Strings& arguments) {
        const std::filesystem::path log = dir / "underway.txt";
        std::filesystem::remove(log);
        const Result uncut = run(arguments, {"VORNA_SIM_UNDERWAY=" + log.string()});
        EXPECT_EQ(uncut.status, 0) << uncut.out << uncut.err;
        std::vector<std::pair<std::uint64_t, std::string>> calls;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::uint64_t call = 0;
            int channel = 0;
            std::string first;
            std::string second;
            fields >> call >> channel >> first >> second;
            calls.emplace_back(call, second == "program" ? "page program" : first);
        }
        writeBytes(dir / "flash" / "flash0.bin", old);
        std::filesystem::remove_all(state);
        return calls;
    }

    std::filesystem::path state;
    Bytes old;
    Bytes image;
};

struct Loss {
    const char* name;
    Strings arguments;
    const char* fault;        // "unplug" or "power"
    const char* during;       // the operation it strikes
    std::size_t occurrence;   // which one of them, counted from the last
    std::uint64_t after = 0;  // calls after that one: where no call finds the flash busy
};

void PrintTo(const Loss& c, std::ostream* out) { *out << c.name; }

class LostModule : public KeptBytes, public ::testing::WithParamInterface<Loss> {};

// The module is lost while its last sector is erased or written: the run says where
// the kept bytes are, and the next run writes them back from there and removes it.
TEST_P(LostModule, TheNextRunWritesTheKeptBytesBackFromTheJournal) {
    const Loss& c = GetParam();
    const auto calls = underway(c.arguments);
    std::vector<std::uint64_t> matching;
    for (const auto& [call, during] : calls) {
        if (during == c.during) matching.push_back(call);
    }
    ASSERT_GT(matching.size(), c.occurrence);
    const std::uint64_t at = matching[matching.size() - 1 - c.occurrence] + c.after;

    const Result lost = run(c.arguments, {"VORNA_SIM_FAULTS=" + std::string(c.fault) + "#" + std::to_string(at)});
    EXPECT_EQ(lost.status, kExitUnusable) << lost.out << lost.err;
    EXPECT_NE(lost.err.find("the bytes it keeps are saved in " + (journalFolder() / kJournalName).string() +
                            ", and the next run on this module writes them back"),
              std::string::npos)
        << lost.err;
    EXPECT_EQ(journals(), Strings{kJournalName});
    // A use that writes nothing says the bytes are not in the flash yet.
    const Result verify = run({"verify", "design.bin"});
    EXPECT_NE(verify.err.find("a run on this module that did not end left bytes it keeps in " +
                              (journalFolder() / kJournalName).string()),
              std::string::npos)
        << verify.err;

    const Result next = run({"program", "--fast", "design.bin"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_NE(next.out.find("A run on this module that did not end kept 27680 bytes (0x0493e0-0x04ffff)"),
              std::string::npos)
        << next.out;
    Bytes wanted = old;
    std::copy(image.begin(), image.end(), wanted.begin());
    EXPECT_EQ(firstDifference(flash(), wanted), "");
    EXPECT_TRUE(journals().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "flash" / "flash0.weak")) << "no weak bit left";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LostModule,
    ::testing::Values(Loss{"plain_unplugged_while_writing", {"program", "design.bin"}, "unplug", "page program", 300},
                      // The fast run waits out each batch of pages before its next call: the
                      // unplug comes with the first batch after the last sector's erase.
                      Loss{"fast_unplugged_while_writing", {"program", "--fast", "design.bin"}, "unplug", "erase", 0, 2},
                      Loss{"plain_power_cut_in_the_last_erase", {"program", "design.bin"}, "power", "erase", 2},
                      Loss{"fast_power_cut_in_the_last_erase", {"program", "--fast", "design.bin"}, "power", "erase", 2},
                      Loss{"plain_power_cut_writing_kept_bytes", {"program", "design.bin"}, "power", "page program", 3}),
    [](const auto& info) { return std::string(info.param.name); });

struct Found {
    const char* name;
    std::string file;  // the journal's name
    std::string usb;   // the location it names
    bool twin;         // a second module with the same serial is listed
    bool fits;         // the flash still has every bit of its floor
    bool damaged;      // a byte of its data changed since its digest was taken
    const char* outcome;  // "applied", "left" (the run goes on without it) or a line of the refusal
};

void PrintTo(const Found& c, std::ostream* out) { *out << c.name; }

class JournalFound : public KeptBytes, public ::testing::WithParamInterface<Found> {};

// A journal is applied only to a flash it fits: its serial and flash ID in its name,
// and a flash that still has every bit of its floor set, whatever USB location it now
// sits at. Another flash's is left alone, one a listed twin may own is left for it
// (never one under this module's own name, which this run would write over);
// one that does not fit, or is damaged, stops the run: nothing erased, the journal
// kept.
TEST_P(JournalFound, AJournalIsAppliedToAFlashItFits) {
    const Found& c = GetParam();
    // Bytes the flash can take by programs alone (bits of the old bytes), or erased
    // bits where it holds none.
    Bytes kept(old.begin() + kImageSize, old.begin() + kSectorsEnd);
    for (std::uint8_t& b : kept) b = c.fits ? static_cast<std::uint8_t>(b & 0xF0) : 0xFF;
    writeJournal(c.file, kept, {}, c.usb, c.damaged);
    const Strings world = c.twin ? Strings{"VORNA_SIM_DEVICES=Vorna Kintex 7 FPGA Module A;B;Vorna Kintex 7 FPGA Module A;B",
                                           "VORNA_SIM_SERIALS=VK000001A;VK000001B;VK000001A;VK000001B"}
                                 : Strings{};
    const Result r = run({"program", "design.bin"}, world);
    Bytes wanted = old;
    const std::string outcome = c.outcome;
    if (outcome == "applied" || outcome == "left") {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::copy(image.begin(), image.end(), wanted.begin());
        if (outcome == "applied") std::copy(kept.begin(), kept.end(), wanted.begin() + kImageSize);
        EXPECT_EQ(firstDifference(flash(), wanted), "");
        EXPECT_EQ(journals().size(), outcome == "applied" ? 0u : 1u);
        return;
    }
    EXPECT_EQ(r.status, kExitUnusable) << r.out << r.err;
    EXPECT_NE(r.out.find(c.outcome), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing was erased; move the journal away to program the module all the same"),
              std::string::npos);
    EXPECT_EQ(firstDifference(flash(), wanted), "");
    EXPECT_EQ(journals(), Strings{c.file});
}

INSTANTIATE_TEST_SUITE_P(
    KeptBytes, JournalFound,
    ::testing::Values(
        Found{"another_flash", "module-VK000001A-flash-ef4018000000-usb-00001021.kept", "00001021", false, false, false,
              "left"},
        Found{"fits", kJournalName, "00001021", false, true, false, "applied"},
        Found{"fits_at_another_usb_location", "module-VK000001A-flash-20ba18100000-usb-00001051.kept", "00001051",
              false, true, false, "applied"},
        Found{"does_not_fit", kJournalName, "00001021", false, false, false,
              "does not fit this flash (at 0x0493e0 it reads 0x6c, where every state that run could leave keeps the "
              "bits 0xff): it is another flash's, or the flash was written since"},
        Found{"does_not_fit_a_twin_is_listed", "module-VK000001A-flash-20ba18100000-usb-00001031.kept", "00001031",
              true, false, false, "left"},
        // Under this module's own name, where this run would save its own: never left.
        Found{"does_not_fit_its_own_name_a_twin_is_listed", kJournalName, "00001021", true, false, false,
              "does not fit this flash (at 0x0493e0 it reads 0x6c, where every state that run could leave keeps the "
              "bits 0xff): it is another flash's, or the flash was written since"},
        Found{"damaged", kJournalName, "00001021", false, true, true,
              "cannot be read (its digest does not match its bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A module lost, or a read failing, before an earlier run's kept bytes go back (as its
// journal is held against the flash, or just after): the run never takes the journal
// for another flash's, nothing is written, the journal stays, and the next run writes
// them back.
TEST_F(KeptBytes, ALostModuleAsTheJournalIsCheckedKeepsTheJournal) {
    const Bytes tail(old.begin() + kImageSize, old.begin() + kSectorsEnd);
    writeJournal(kJournalName, tail);
    std::uint64_t firstWrite = 0;
    for (const auto& [call, during] : underway({"program", "design.bin"})) {
        if (during == "page program") {
            firstWrite = call;  // the first of the write-back
            break;
        }
    }
    ASSERT_GT(firstWrite, 0u);
    bool cutInTheCheck = false;
    for (std::uint64_t at = firstWrite / 4; at < firstWrite; at += std::max<std::uint64_t>(1, firstWrite / 40)) {
        SCOPED_TRACE(at);
        writeBytes(dir / "flash" / "flash0.bin", old);
        writeJournal(kJournalName, tail);
        const Result lost = run({"program", "design.bin"}, {"VORNA_SIM_FAULTS=unplug#" + std::to_string(at)});
        EXPECT_EQ(lost.status, kExitUnusable);
        EXPECT_EQ((lost.out + lost.err).find("does not fit this flash"), std::string::npos) << lost.out << lost.err;
        EXPECT_EQ(journals(), Strings{kJournalName});
        EXPECT_EQ(flash(), old) << "nothing was written";
        cutInTheCheck = cutInTheCheck || lost.out.find("was held against it (the module stopped answering, or a read "
                                                       "failed): nothing was written") != std::string::npos;
    }
    EXPECT_TRUE(cutInTheCheck) << "one cut came as the journal was held against the flash";
    // A read that fails on a module that still answers, with and without a listed twin
    // (whose journal a not-fitting one might be): the journal is never taken for
    // another flash's, and a run that ends well has put its bytes back.
    const Bytes journal = readBytes(journalFolder() / kJournalName);
    Bytes wanted = old;
    std::copy(image.begin(), image.end(), wanted.begin());
    const Strings twin = {"VORNA_SIM_DEVICES=Vorna Kintex 7 FPGA Module A;B;Vorna Kintex 7 FPGA Module A;B",
                          "VORNA_SIM_SERIALS=VK000001A;VK000001B;VK000001A;VK000001B"};
    for (const bool withTwin : {false, true}) {
        for (int read = 1; read <= 12; ++read) {
            SCOPED_TRACE(std::to_string(read) + (withTwin ? " with a twin" : ""));
            writeBytes(dir / "flash" / "flash0.bin", old);
            writeBytes(journalFolder() / kJournalName, journal);
            Strings settings = withTwin ? twin : Strings{};
            settings.push_back("VORNA_SIM_FAULTS=FT_Read#" + std::to_string(read) + "=FT_IO_ERROR");
            const Result failed = run({"program", "design.bin"}, settings);
            EXPECT_EQ((failed.out + failed.err).find("does not fit this flash"), std::string::npos)
                << failed.out << failed.err;
            if (failed.status == 0) {
                EXPECT_EQ(firstDifference(flash(), wanted), "");
                EXPECT_TRUE(journals().empty());
            } else {
                EXPECT_EQ(journals(), Strings{kJournalName}) << failed.out << failed.err;
            }
        }
    }
    writeBytes(dir / "flash" / "flash0.bin", old);
    writeBytes(journalFolder() / kJournalName, journal);
    const Result next = run({"program", "design.bin"});
    ASSERT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(firstDifference(flash(), wanted), "");
    EXPECT_TRUE(journals().empty());
}

// Ctrl-C while the run reads and saves what it keeps (here the bytes an Intel HEX
// file does not place in its two sectors) stops it before any erase.
TEST_F(KeptBytes, AStopWhileTheKeptBytesAreReadErasesNothing) {
    const std::string hex = image_files::intelHex({{0, Bytes(16, 0x11)}, {0x20000, Bytes(16, 0x22)}});
    writeBytes(dir / "sparse.mcs", image_files::asBytes(hex));
    Strings environment = kQuietWorld;
    environment.insert(environment.end(), {"XDG_STATE_HOME=" + state.string(), "VORNA_SIM_SPEED=1"});
    const pid_t child = startVornaflash(dir, {"program", "sparse.mcs"}, environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text(dir / "out.txt").find("Keeping the 65520 bytes the file does not place") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(child, SIGINT);
    const Result r = finishVornaflash(dir, child);
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.out.find("Stopped on request before anything was erased..."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Erasing flash sectors..."), std::string::npos) << r.out;
    EXPECT_EQ(firstDifference(flash(), old), "");
    EXPECT_TRUE(journals().empty());
}

// A journal another run holds (its module at work on another port, with the same
// serial) is that run's: it is left alone.
TEST_F(KeptBytes, AJournalAnotherRunHoldsIsLeftAlone) {
    const std::string other = "module-VK000001A-flash-20ba18100000-usb-00001031.kept";
    writeJournal(other, kOnTheWayToErased, {}, "00001031");
    const int held = ::open((journalFolder() / other).c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const Result r = run({"program", "design.bin"});
    ::close(held);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Bytes wanted = old;
    std::copy(image.begin(), image.end(), wanted.begin());
    EXPECT_EQ(firstDifference(flash(), wanted), "");
    EXPECT_EQ(journals(), Strings{other});
}

// Where the journal cannot be saved, or one waiting cannot be read or told apart from
// another, nothing is erased.
TEST_F(KeptBytes, ARunThatCannotKeepItsPromiseErasesNothing) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* line;
        Strings settings;
    } cases[] = {
        {"the journal folder is a file",
         [&] {
             std::filesystem::create_directories(state / "vornaflash");
             writeBytes(journalFolder(), Bytes(1, 0));
         },
         "The bytes to keep could not be saved in "},
        {"a journal cut short",
         [&] {
             writeJournal(kJournalName, kOnTheWayToErased);
             std::filesystem::resize_file(journalFolder() / kJournalName,
                                          std::filesystem::file_size(journalFolder() / kJournalName) - 1);
         },
         "cannot be read (it is cut short or damaged): nothing was erased"},
        {"a range past the flash's end",
         [&] { editJournal("range 300000 27680", "range 16777216 27680"); },
         "cannot be read (it is cut short or damaged)"},
        {"a length that wraps",
         [&] { editJournal("range 300000 27680", "range 10 18446744073709551611"); },
         "cannot be read (it is cut short or damaged)"},
        {"a kept range outside its floor",
         [&] { editJournal("floor 262144 65536", "floor 196608 65536"); },
         "cannot be read (it is cut short or damaged)"},
        {"a journal that is a link to a device",
         [&] {
             std::filesystem::create_directories(journalFolder());
             std::filesystem::create_symlink("/dev/null", journalFolder() / kJournalName);
         },
         "cannot be read (it is not a regular file)"},
        {"two journals for one module",
         [&] {
             writeJournal(kJournalName, kOnTheWayToErased);
             writeJournal("module-VK000001A-flash-20ba18100000-usb-00001031.kept", kOnTheWayToErased);
         },
         "2 journals of kept bytes from runs that did not end name this module's serial and flash"},
        // A journal under a relative folder would be lost to a run started elsewhere.
        {"no home folder", [] {}, "HOME (or XDG_STATE_HOME) is not an absolute path", {"XDG_STATE_HOME=", "HOME="}},
        {"a relative home folder", [] {}, "HOME (or XDG_STATE_HOME) is not an absolute path",
         {"XDG_STATE_HOME=state", "HOME=home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        writeBytes(dir / "flash" / "flash0.bin", old);
        c.arrange();
        const Result r = run({"program", "design.bin"}, c.settings);
        EXPECT_EQ(r.status, kExitUnusable) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Erasing flash sectors..."), std::string::npos) << r.out;
        EXPECT_EQ(firstDifference(flash(), old), "");
    }
}

}  // namespace
