// Loading image files: what gets into the buffer, and what a bad file says.
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/engine/image_files.h"
#include "tests/engine/sim_world.h"

namespace {

using Strings = std::vector<std::string>;

class ImageFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("vorna-image-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path file(const std::string& name, std::uintmax_t size, std::uint8_t fill) {
        const std::filesystem::path path = dir / name;
        std::ofstream out(path, std::ios::binary);
        const std::string block(std::min<std::uintmax_t>(size, 1 << 20), static_cast<char>(fill));
        for (std::uintmax_t left = size; left > 0;) {
            const std::uintmax_t n = std::min<std::uintmax_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        return path;
    }

    // A file whose bytes are mostly a hole: large without costing disk.
    std::filesystem::path sparse(const std::string& name, std::uintmax_t size) {
        const std::filesystem::path path = file(name, 0, 0);
        std::filesystem::resize_file(path, size);
        std::ofstream(path, std::ios::binary | std::ios::in) << "head";
        return path;
    }

    std::uint32_t load(const std::filesystem::path& path) {
        programmer.log.clear();
        return programmer->loadImageFile(path.wstring().c_str());
    }

    std::filesystem::path dir;
    Recorder programmer;
};

TEST_F(ImageFile, ReadsTheWholeFile) {
    EXPECT_EQ(load(file("a.bin", 1000, 0x11)), 0u);
    EXPECT_EQ(programmer->image().length(), 1000u);
    EXPECT_EQ(programmer->image().bytes()[999], 0x11);
    EXPECT_TRUE(programmer.log.empty());
}

TEST_F(ImageFile, BadFilesSayWhatWentWrong) {
    // The system's error comes back as a system status: ENOENT is not FT_DEVICE_NOT_FOUND.
    const std::vector<std::tuple<std::string, std::filesystem::path, std::string, std::uint32_t, std::uint32_t>> cases = {
        {"missing", dir / "missing.bin", "Unable to open the selected file...", 10, systemStatus(ENOENT)},
        {"directory", dir, "Unable to read the selected file...", 10, systemStatus(EISDIR)},
        {"empty", file("empty.bin", 0, 0), "Failed to read the selected file...", 0, 0},
    };
    for (const auto& [name, path, message, lengthAfter, expected] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(load(file("earlier.bin", 10, 0x44)), 0u);
        const std::uint32_t status = load(path);
        EXPECT_EQ(programmer.log, Strings{message});
        EXPECT_EQ(programmer->image().length(), lengthAfter);
        EXPECT_EQ(status, expected);
        EXPECT_EQ(programmer->image().bytes()[0], 0x44) << "a failed load leaves the earlier image";
    }
}

TEST_F(ImageFile, UnreadableFileKeepsTheEarlierImage) {
    load(file("earlier.bin", 10, 0x44));
    const std::filesystem::path locked = file("locked.bin", 10, 0x55);
    ::chmod(locked.c_str(), 0);
    const auto refused = [&] {
        return load(locked) != 0 && programmer.log == Strings{"Unable to open the selected file..."} &&
               programmer->image().length() == 10u;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(refused());
        return;
    }
    // Root reads every file: try as an ordinary user in a child process.
    constexpr uid_t kNobody = 65534;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(::setresuid(kNobody, kNobody, kNobody) == 0 && refused() ? 0 : 1);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

// A file past the buffer is refused with its own size, and a stream (which has none)
// at once, the earlier image kept; a file that reads on past the size it says is
// refused once the buffer is full.
TEST_F(ImageFile, AFileLargerThanTheBufferIsRefusedWithItsSize) {
    EXPECT_EQ(load(sparse("full.bin", kImageBufferSize)), 0u);
    EXPECT_EQ(programmer->image().length(), kImageBufferSize);
    EXPECT_TRUE(programmer.log.empty());
    EXPECT_EQ(load(sparse("longer.bin", kImageBufferSize + 1)), kStatusBadImage);
    EXPECT_EQ(programmer.log, Strings{"The selected file is 134,217,729 bytes, more than the 134,217,728 bytes an image "
                                      "file may hold: it is not loaded, the image loaded before stays..."});
    EXPECT_EQ(programmer->image().length(), kImageBufferSize);
    EXPECT_EQ(programmer->image().bytes()[0], 'h');
    const std::filesystem::path fifo = dir / "stream.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& stream : {std::filesystem::path("/dev/zero"), fifo}) {
        EXPECT_EQ(load(stream), kStatusBadImage) << stream;
        EXPECT_EQ(programmer.log, Strings{"The selected file is a FIFO or a device, not a file: it is not loaded, the "
                                          "image loaded before stays..."});
        EXPECT_EQ(programmer->image().length(), kImageBufferSize);
    }
    // A regular file that says no size and reads on past the buffer.
    EXPECT_EQ(load("/proc/self/pagemap"), kStatusBadImage);
    EXPECT_EQ(programmer.log, (Strings{"The selected file holds more than the 134,217,728 bytes an image file may "
                                       "hold: it is not loaded...",
                                       "The image loaded before is lost, load an image again..."}));
    EXPECT_EQ(programmer->image().length(), 0u);
}

// The window hands over names as the file chooser gives them; a name the C locale
// cannot express still loads.
TEST_F(ImageFile, NonAsciiPath) {
    const std::string name = "bitstr\xc3\xb6m-\xe6\x97\xa5\xe6\x9c\xac.bin";
    const std::string path = dir.string() + "/" + name;
    std::ofstream(path, std::ios::binary) << "1234567";
    EXPECT_EQ(programmer->loadImageFile(wxString::FromUTF8(path).wc_str()), 0u);
    EXPECT_EQ(programmer->image().length(), 7u);
    EXPECT_TRUE(programmer.log.empty());
}

}  // namespace

namespace {

using Bytes = std::vector<std::uint8_t>;

// UTF-16 as Windows PowerShell writes text: a byte order mark, then two bytes a character.
Bytes utf16(const std::string& text, bool littleEndian) {
    Bytes bytes = littleEndian ? Bytes{0xFF, 0xFE} : Bytes{0xFE, 0xFF};
    for (const char c : text) {
        const std::uint8_t unit[] = {static_cast<std::uint8_t>(c), 0};
        bytes.push_back(littleEndian ? unit[0] : unit[1]);
        bytes.push_back(littleEndian ? unit[1] : unit[0]);
    }
    return bytes;
}

struct NamedFile {
    const char* name;
    Bytes content;
    // Empty: loaded, and the buffer holds `loaded`; else the refusal's words.
    std::string refusal;
    Bytes loaded;
};

// The name says what the user expects, the content must agree; a raw name is raw
// whatever its first bytes, but for a whole bitstream.
TEST_F(ImageFile, TheNameSaysWhatTheContentMustBe) {
    const Bytes data = image_files::configurationData(Bytes(300, 0x42));
    const Bytes bit = image_files::bitstream(data);
    const std::string hex = image_files::intelHex({{0, data}});
    Bytes changedSignature = bit;
    changedSignature[2] ^= 1;
    Bytes cutBitstream(bit.begin(), bit.begin() + 40);
    const Bytes colonRaw = image_files::asBytes(":1 is how this raw image happens to begin");
    const std::vector<NamedFile> files = {
        {"design.bit", bit, "", data},
        {"DESIGN.BIT", bit, "", data},
        {"changed.bit", changedSignature, "Xilinx bitstream image, it holds a damaged bitstream header", {}},
        {"hex.bit", image_files::asBytes(hex), "Xilinx bitstream image, it holds Intel HEX", {}},
        {"design.mcs", image_files::asBytes(hex), "", data},
        {"design.HEX", image_files::asBytes(hex), "", data},
        {"comment.mcs", image_files::asBytes("; made by hand\n" + hex), "Intel HEX image, it holds text beginning with ';'",
         {}},
        {"nul.mcs", [&] { Bytes b = image_files::asBytes(hex); b.insert(b.begin(), 0); return b; }(),
         "Intel HEX image, it holds binary data beginning with 0x00", {}},
        {"bit.mcs", bit, "Intel HEX image, it holds a Xilinx bitstream", {}},
        {"powershell.mcs", utf16(hex, true), "", data},
        {"bigendian.hex", utf16(hex, false), "", data},
        {"notes.mcs", utf16("; not HEX", true), "Intel HEX image, it holds UTF-16 text that is not Intel HEX", {}},
        {"colon.bin", colonRaw, "", colonRaw},
        {"cut-bitstream.bin", cutBitstream, "", cutBitstream},
    };
    for (const NamedFile& f : files) {
        SCOPED_TRACE(f.name);
        writeBytes(dir / f.name, f.content);
        const std::uint32_t status = load(dir / f.name);
        if (!f.refusal.empty()) {
            EXPECT_EQ(status, kStatusBadImage);
            ASSERT_EQ(programmer.log.size(), 1u);
            EXPECT_NE(programmer.log[0].find(f.refusal), std::string::npos) << programmer.log[0];
            EXPECT_EQ(programmer->image().length(), 0u) << "no image is loaded";
            continue;
        }
        EXPECT_EQ(status, 0u) << (programmer.log.empty() ? "" : programmer.log[0]);
        for (const std::string& line : programmer.log) {
            EXPECT_EQ(line.find("under another name"), std::string::npos) << "taken for what its name says: " << line;
        }
        ASSERT_EQ(programmer->image().length(), f.loaded.size());
        EXPECT_TRUE(std::equal(f.loaded.begin(), f.loaded.end(), programmer->image().bytes()));
    }
}

TEST_F(ImageFile, AChosenFormatOverridesTheName) {
    const Bytes data = image_files::configurationData(Bytes(300, 0x42));
    const Bytes bit = image_files::bitstream(data);
    writeBytes(dir / "renamed.bin", bit);
    programmer->image().chooseFormat(ImageFormat::Raw);
    EXPECT_EQ(load(dir / "renamed.bin"), 0u);
    EXPECT_EQ(programmer->image().length(), bit.size()) << "raw as it stands, header and all";
    // Only the stream it holds is said: the FPGA reads on past the header to its sync word.
    ASSERT_EQ(programmer.log.size(), 1u);
    char where[48];
    std::snprintf(where, sizeof where, "Bitstream at 0x%06zx: XC7K325T, x1 (0x0b), ", bit.size() - data.size());
    EXPECT_EQ(programmer.log[0].rfind(where, 0), 0u) << programmer.log[0];
    writeBytes(dir / "design.txt", image_files::asBytes(image_files::intelHex({{0, data}})));
    programmer->image().chooseFormat(ImageFormat::IntelHex);
    EXPECT_EQ(load(dir / "design.txt"), 0u);
    EXPECT_EQ(programmer->image().length(), data.size());
    programmer->image().chooseFormat(ImageFormat::Bitstream);
    EXPECT_EQ(load(dir / "design.txt"), kStatusBadImage);
}

// Modules programmed at once share one decoded image. A load into one of them, good
// or refused, must leave the others' bytes as they were.
TEST_F(ImageFile, ALoadIntoAnImageThatSharesItsBytesLeavesTheOthersWhole) {
    const Bytes data = image_files::configurationData(Bytes(300, 0x42));
    writeBytes(dir / "design.bit", image_files::bitstream(data));
    ASSERT_EQ(load(dir / "design.bit"), 0u);
    const std::vector<std::pair<std::string, std::filesystem::path>> laterLoads = {
        {"a good file", file("other.bin", 1000, 0x11)},
        {"a refused file", file("broken.bit", 1000, 0x11)},
    };
    for (const auto& [name, path] : laterLoads) {
        SCOPED_TRACE(name);
        Image shared([](const wxString&) {});
        shared.share(programmer->image());
        ASSERT_EQ(shared.length(), data.size());
        EXPECT_EQ(shared.bytes(), programmer->image().bytes()) << "shared, not copied";
        load(path);
        ASSERT_EQ(shared.length(), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), shared.bytes())) << "the sharer's bytes changed";
        EXPECT_EQ(shared.info().format, ImageFormat::Bitstream);
        ASSERT_EQ(load(dir / "design.bit"), 0u);
    }
}

}  // namespace
