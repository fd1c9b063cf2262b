// The bytes a run promises to keep (after the image in its last sector) survive any
// ending: a run that loses its module leaves them in the journal, and the next run
// writes them back from it, never from a half-erased sector; a journal is applied to
// its own module and flash only, and a run that cannot save one erases nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/run_vornaflash.h"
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
// The journal of the first module's channel A, its N25Q128A at USB location 0x1021.
constexpr const char* kJournalName = "module-VK000001A-flash-20ba18100000-usb-00001021.kept";

const Strings kQuietWorld = {"VORNA_SIM_DEVICES=", "VORNA_SIM_TRACE=", "VORNA_SIM_SPEED=", "VORNA_SIM_TIMING=",
                             "VORNA_SIM_PLUGGED=", "VORNA_SIM_FAULTS=", "VORNA_SIM_STATS=", "VORNA_SIM_UNDERWAY="};

class KeptBytes : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vorna-kept-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
        state = dir / "state";
        old.resize(kFlashSize);
        for (std::size_t i = 0; i < kFlashSize; ++i) old[i] = static_cast<std::uint8_t>(i * 7 + i / 4096 + 3);
        writeBytes(dir / "flash" / "flash0.bin", old);
        image.resize(kImageSize);
        for (std::size_t i = 0; i < kImageSize; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + i / 256 + 1);
        writeBytes(dir / "design.bin", image);
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir);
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
    // A journal as a run writes it: its header lines, then the bytes.
    void writeJournal(const std::string& name, std::uint32_t address, const Bytes& bytes) const {
        std::filesystem::create_directories(journalFolder());
        std::ofstream out(journalFolder() / name, std::ios::binary);
        out << "vornaflash kept bytes 1\nmodule VK000001A\nusb 00001021\nflash 20 ba 18 10 00 00\nrange " << address
            << " " << bytes.size() << "\ndata\n";
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The calls of a run at which an operation is under way, from the emulator's log.
    std::vector<std::pair<std::uint64_t, std::string>> underway(const Strings& arguments) {
        const std::filesystem::path log = dir / "underway.txt";
        std::filesystem::remove(log);
        const Result uncut = run(arguments, {"VORNA_SIM_UNDERWAY=" + log.string()});
        EXPECT_EQ(uncut.status, 0) << uncut.err;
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

    std::filesystem::path dir;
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
    const std::uint64_t at = matching[matching.size() - 1 - c.occurrence];

    const Result lost = run(c.arguments, {"VORNA_SIM_FAULTS=" + std::string(c.fault) + "#" + std::to_string(at)});
    EXPECT_EQ(lost.status, kExitUnusable) << lost.out << lost.err;
    EXPECT_NE(lost.err.find("the bytes it keeps are saved in " + (journalFolder() / kJournalName).string() +
                            ", and the next run on this module writes them back"),
              std::string::npos)
        << lost.err;
    EXPECT_EQ(journals(), Strings{kJournalName});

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
                      Loss{"fast_unplugged_while_writing", {"program", "--fast", "design.bin"}, "unplug", "page program",
                           20},
                      Loss{"plain_power_cut_in_the_last_erase", {"program", "design.bin"}, "power", "erase", 2},
                      Loss{"fast_power_cut_in_the_last_erase", {"program", "--fast", "design.bin"}, "power", "erase", 2},
                      Loss{"plain_power_cut_writing_kept_bytes", {"program", "design.bin"}, "power", "page program", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal names its module and flash: another flash's is never applied, and one of
// this flash whose bytes the flash cannot hold (they are not what any ending of the
// run left) is put aside unused; the run keeps what the flash holds.
TEST_F(KeptBytes, AJournalIsAppliedToItsOwnFlashOnly) {
    const Bytes zeros(kSectorsEnd - kImageSize, 0x00);
    const std::string otherFlash = "module-VK000001A-flash-ef4018000000-usb-00001021.kept";
    writeJournal(otherFlash, kImageSize, zeros);
    // The flash holds 0x00 where this journal keeps 0xff: an erase never clears a bit.
    Bytes cleared = old;
    std::fill(cleared.begin() + kImageSize, cleared.begin() + kSectorsEnd, 0x00);
    writeBytes(dir / "flash" / "flash0.bin", cleared);
    writeJournal(kJournalName, kImageSize, Bytes(kSectorsEnd - kImageSize, 0xFF));

    const Result r = run({"program", "design.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("does not match this flash (at 0x0493e0 it reads 0x00 where the journal keeps 0xff): it is "
                         "not applied, and is put aside as"),
              std::string::npos)
        << r.out;
    Bytes wanted = cleared;
    std::copy(image.begin(), image.end(), wanted.begin());
    EXPECT_EQ(firstDifference(flash(), wanted), "") << "the bytes after the image kept as the flash held them";
    EXPECT_EQ(journals(), (Strings{std::string(kJournalName) + ".unused", otherFlash}));
}

// Where the journal cannot be saved, or one waiting cannot be read or told apart from
// another, nothing is erased.
TEST_F(KeptBytes, ARunThatCannotKeepItsPromiseErasesNothing) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* line;
    } cases[] = {
        {"the journal folder is a file",
         [&] {
             std::filesystem::create_directories(state / "vornaflash");
             writeBytes(journalFolder(), Bytes(1, 0));
         },
         "The bytes to keep could not be saved in "},
        {"a journal cut short",
         [&] {
             writeJournal(kJournalName, kImageSize, Bytes(100, 0x11));
             std::filesystem::resize_file(journalFolder() / kJournalName,
                                          std::filesystem::file_size(journalFolder() / kJournalName) - 1);
         },
         "cannot be read (it is cut short or damaged): nothing was erased"},
        {"two journals for one module",
         [&] {
             writeJournal(kJournalName, kImageSize, Bytes(100, 0x11));
             writeJournal("module-VK000001A-flash-20ba18100000-usb-00001031.kept", kImageSize, Bytes(100, 0x11));
         },
         "2 journals of kept bytes from runs that did not end name this module and flash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        writeBytes(dir / "flash" / "flash0.bin", old);
        c.arrange();
        const Result r = run({"program", "design.bin"});
        EXPECT_EQ(r.status, kExitUnusable) << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Erasing flash sectors..."), std::string::npos) << r.out;
        EXPECT_EQ(firstDifference(flash(), old), "");
    }
}

}  // namespace
