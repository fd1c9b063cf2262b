// vornaflash: the command-line front end over the same engine as the window.
#include <wx/cmdline.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgout.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cli/terminal_programmer.h"

namespace {

const char kUsageText[] =
    "\nCommands:\n"
    "  list                               the modules found: position, D2XX index, description\n"
    "  program IMAGE [--module N] [--fast]\n"
    "                                     erase, program, read back and verify a raw image;\n"
    "                                     --fast writes the same content in far less time\n"
    "  verify IMAGE [--module N]          read back and compare, without erasing or writing\n"
    "  read OUT --length BYTES [--offset BYTES] [--module N]\n"
    "                                     dump flash contents to a file\n"
    "  info [--module N]                  the flash's identification and status register\n"
    "\n"
    "N is a position as 'list' shows it (default 0). BYTES may be decimal or 0x-hex.\n"
    "Program and verify write the read-back to Out.bin in the current folder.\n"
    "Ctrl-C stops a run once the current page or sector is done.\n"
    "\n"
    "Exit status:\n"
    "  0    success (for program and verify: \"Programming completed...\")\n"
    "  1    verification found a difference\n"
    "  2    usage error\n"
    "  3    no module or no image could be used, or the device failed\n"
    "  130  interrupted by Ctrl-C\n";

const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "fast", "program: gathered commands, 30 MHz, unchanged sectors skipped",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "m", "module", "position of the module in the list (default 0)",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, nullptr, "length", "bytes to read", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "offset", "flash address to read from (default 0)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "command", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "file", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

void onInterrupt(int) {
    interruptRequested = 1;
}

int usageError(const char* message) {
    std::fprintf(stderr, "vornaflash: %s\nTry 'vornaflash --help'.\n", message);
    return kExitUsage;
}

// A byte count or address: decimal or 0x-hex, within the 16 MiB flash.
bool parseBytes(const wxString& text, std::uint32_t& value) {
    unsigned long long parsed = 0;
    if (!text.ToULongLong(&parsed, 0) || parsed > kFlashSize) return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

int readCommand(const wxCmdLineParser& parser, TerminalProgrammer& programmer,
                const wxString& file, int position) {
    wxString lengthText;
    wxString offsetText = "0";
    std::uint32_t length = 0;
    std::uint32_t offset = 0;
    if (!parser.Found("length", &lengthText)) return usageError("read needs --length");
    parser.Found("offset", &offsetText);
    if (!parseBytes(lengthText, length) || length == 0) return usageError("--length must be 1 to 16 MiB");
    if (!parseBytes(offsetText, offset) || offset + length > kFlashSize) {
        return usageError("--offset and --length must stay inside the 16 MiB flash");
    }
    return programmer.read(file, offset, length, position);
}

int runCommand(const wxCmdLineParser& parser) {
    if (parser.GetParamCount() == 0) return usageError("no command given");
    const wxString command = parser.GetParam(0);
    const wxString file = parser.GetParamCount() > 1 ? parser.GetParam(1) : wxString();
    long module = 0;
    parser.Found("module", &module);
    if (module < 0 || module >= static_cast<long>(kMaxDevices)) return usageError("no such module position");
    const int position = static_cast<int>(module);

    if (command != "list" && command != "program" && command != "verify" && command != "read" &&
        command != "info") {
        return usageError("unknown command");
    }
    const bool takesFile = command == "program" || command == "verify" || command == "read";
    if (takesFile && file.empty()) return usageError("this command needs a file");
    if (!takesFile && !file.empty()) return usageError("this command takes no file");

    TerminalProgrammer programmer;
    if (command == "list") return programmer.list();
    if (parser.Found("fast") && command != "program") return usageError("--fast is for program only");
    if (command == "program") return programmer.program(file, position, parser.Found("fast"));
    if (command == "verify") return programmer.verify(file, position);
    if (command == "info") return programmer.info(position);
    return readCommand(parser, programmer, file, position);
}

}  // namespace

int main(int argc, char** argv) {
    wxInitializer initializer(argc, argv);
    if (!initializer.IsOk()) {
        std::fprintf(stderr, "vornaflash: cannot initialise wxWidgets\n");
        return kExitUnusable;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    wxLog::DisableTimestamp();
    delete wxMessageOutput::Set(new wxMessageOutputStderr(stdout));  // help goes to stdout

    wxCmdLineParser parser(kOptions, argc, argv);
    parser.SetLogo("vornaflash " VORNA_VERSION
                   ": program the SPI flash of a Vorna Kintex 7 FPGA Module.");
    parser.AddUsageText(kUsageText);
    switch (parser.Parse(false)) {
        case 0: break;
        case -1: parser.Usage(); return kExitSuccess;
        default: std::fprintf(stderr, "Try 'vornaflash --help'.\n"); return kExitUsage;
    }
    if (parser.Found("version")) {
        std::printf("vornaflash " VORNA_VERSION "\n");
        return kExitSuccess;
    }
    std::signal(SIGINT, onInterrupt);
    return runCommand(parser);
}
