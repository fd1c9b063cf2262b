// The Windows programs' own layer, run under wine: Ftd2xx.dll loaded by bare name
// from the safe search order only, images read through the Windows file API with
// its error codes, and whole runs through the emulated module's ftd2xx.dll.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/image_files.h"
#include "tests/engine/sim_world.h"
#include "tests/test_files.h"
#include "tests/test_platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

Bytes varied(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 253);
    return bytes;
}

class Windows : public SimWorld {
protected:
    void SetUp() override {
        tracing = false;
        prepare();
    }

    // The emulated module's folder joins the safe search order.
    static void reachEmulator() {
        SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        AddDllDirectory(std::filesystem::path(VORNA_SIM_LIBRARY_DIR).wstring().c_str());
    }
};

TEST_F(Windows, Ftd2xxDllComesFromTheSafeSearchOrderNeverTheCurrentFolder) {
    // A Ftd2xx.dll in the current folder is not taken.
    std::filesystem::copy_file(std::filesystem::path(VORNA_SIM_LIBRARY_DIR) / "ftd2xx.dll", dir / "Ftd2xx.dll");
    SetCurrentDirectoryW(dir.wstring().c_str());
    EXPECT_EQ(programmer.loadD2xxLibrary(), 1157u);
    EXPECT_EQ(programmer.log, (Strings{"Error : Unable to load Ftd2xx.dll..",
                                       "Error : Install FTDI's D2XX driver (it puts Ftd2xx.dll into the system "
                                       "folder).."}));
    reachEmulator();
    Recorder found;
    EXPECT_EQ(found.loadD2xxLibrary(), 0u);
    // The emulator's folder, as wine names it.
    EXPECT_EQ(std::filesystem::u8path(found->link().binding().libraryFile()).parent_path().filename(), "simlib") << found->link().binding().libraryFile();
    SetCurrentDirectoryW(std::filesystem::temp_directory_path().wstring().c_str());
}

TEST_F(Windows, AMissingEntryPointEndsTheLoading) {
    const struct {
        const char* stub;
        const char* message;
    } cases[] = {{"stub_no_read.dll", "Error : Could not get proc address for FT_Read.."},
                 {"stub_no_bitmode.dll", "Error : Could not get proc address for FT_SetBitmode.."}};
    for (const auto& c : cases) {
        Recorder binding;
        const std::string path = (std::filesystem::path(STUB_DIR) / c.stub).string();
        EXPECT_EQ(binding.loadD2xxLibraryFrom(path.c_str()), 1114u) << c.stub;
        EXPECT_EQ(binding.log, Strings{c.message});
    }
}

TEST_F(Windows, ImagesAreReadOnWidePathsWithWindowsErrorCodes) {
    const std::filesystem::path name = dir / L"Bitstr\u00f6m \u65e5\u672c.bin";
    writeBytes(name, varied(1000));
    EXPECT_EQ(programmer->loadImageFile(name.wstring().c_str()), 0u);
    EXPECT_EQ(programmer->image().length(), 1000u);
    EXPECT_EQ(programmer->image().loadPath((dir / "missing.bin").u8string().c_str()), systemStatus(ERROR_FILE_NOT_FOUND))
        << "as UTF-8 too";

    writeBytes(dir / "held.bin", varied(10));
    const HANDLE reader = CreateFileW((dir / "held.bin").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const struct {
        std::filesystem::path path;
        std::uint32_t code;
    } failures[] = {
        {dir / "missing.bin", ERROR_FILE_NOT_FOUND},
        {dir / "no folder" / "x.bin", ERROR_PATH_NOT_FOUND},
        {dir, ERROR_ACCESS_DENIED},
        {dir / "held.bin", ERROR_SHARING_VIOLATION},  // open elsewhere for reading
    };
    for (const auto& failure : failures) {
        programmer.log.clear();
        EXPECT_EQ(programmer->loadImageFile(failure.path.wstring().c_str()), systemStatus(failure.code)) << failure.path;
        EXPECT_EQ(programmer.log, Strings{"Unable to open the selected file..."});
        EXPECT_EQ(programmer->image().length(), 1000u) << "the earlier image stays";
    }
    CloseHandle(reader);
}

TEST_F(Windows, AProgramRunThroughTheEmulatedDll) {
    reachEmulator();
    const Bytes design = image_files::configurationData(varied(100000));
    writeBytes(dir / "design.bit", image_files::bitstream(design));
    for (const bool fast : {false, true}) {
        SetCurrentDirectoryW(dir.wstring().c_str());  // Out.bin lands here
        ASSERT_EQ(programmer.loadD2xxLibrary(), 0u);
        ASSERT_EQ(programmer->scanDevices(), 0u);
        ASSERT_EQ(programmer->loadImageFile((dir / "design.bit").wstring().c_str()), 0u);
        EXPECT_EQ(fast ? programmer->programModuleFast(0) : programmer->programModule(0), 0u);
        EXPECT_EQ(programmer.log.back(), "Programming completed...");
        const Bytes flash = readBytes(dir / "flash" / "flash0.bin");
        ASSERT_EQ(flash.size(), kFlashSize);
        EXPECT_TRUE(std::equal(design.begin(), design.end(), flash.begin()));
        EXPECT_EQ(readBytes(dir / "Out.bin"), design);
        SetCurrentDirectoryW(std::filesystem::temp_directory_path().wstring().c_str());
    }
}

// vornaflash.exe with these arguments and the emulated module; its exit status.
DWORD runVornaflash(const std::filesystem::path& dir, const std::wstring& arguments, std::string& out,
                    const std::filesystem::path& library = std::filesystem::path(VORNA_SIM_LIBRARY_DIR) / "ftd2xx.dll") {
    std::wstring command = L"\"" + std::filesystem::path(VORNAFLASH).wstring() + L"\" --d2xx-library \"" +
                           library.wstring() + L"\" " + arguments;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE output = CreateFileW((dir / "out.txt").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    DWORD status = 255;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, dir.wstring().c_str(), &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(output);
    const Bytes text = readBytes(dir / "out.txt");
    out.assign(text.begin(), text.end());
    return status;
}

TEST_F(Windows, VornaflashExeProgramsAndVerifies) {
    const Bytes design = varied(70000);
    writeBytes(dir / L"d\u00e9sign.bin", design);
    std::string out;
    EXPECT_EQ(runVornaflash(dir, L"program d\u00e9sign.bin --fast", out), 0u) << out;
    EXPECT_NE(out.find("Programming completed..."), std::string::npos) << out;
    const Bytes flash = readBytes(dir / "flash" / "flash0.bin");
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(std::equal(design.begin(), design.end(), flash.begin()));
    // The library from a folder whose name no ANSI code page holds.
    const std::filesystem::path folder = dir / L"lib \u65e5\u672c";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(VORNA_SIM_LIBRARY_DIR) / "ftd2xx.dll", folder / "ftd2xx.dll");
    EXPECT_EQ(runVornaflash(dir, L"verify d\u00e9sign.bin", out, folder / "ftd2xx.dll"), 0u) << out;
    EXPECT_NE(out.find("Verify completed..."), std::string::npos) << out;
    EXPECT_EQ(runVornaflash(dir, L"program missing.bin", out), 3u) << out;
    // The report, its digest from Windows' own bcrypt, under a name no ANSI code page holds.
    writeBytes(dir / "abc.bin", Bytes{'a', 'b', 'c'});
    EXPECT_EQ(runVornaflash(dir, L"program abc.bin --report \"r\u00e9port \u65e5.csv\"", out), 0u) << out;
    const Bytes report = readBytes(dir / L"r\u00e9port \u65e5.csv");
    EXPECT_NE(std::string(report.begin(), report.end())
                  .find(",VK000001,abc.bin,ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad,N25Q128A,"),
              std::string::npos)
        << std::string(report.begin(), report.end());
}

}  // namespace

int main(int argc, char** argv) {
    // Into a pipe stdout is buffered: a test that crashes would take all it printed with it.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
