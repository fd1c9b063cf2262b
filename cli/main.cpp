// vornaflash: the command-line front end over the same engine as the window.
#include <wx/cmdline.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgout.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cli/job_command.h"
#include "cli/module_runs.h"
#include "cli/station.h"
#include "cli/stop_signals.h"
#include "cli/terminal_programmer.h"
#include "cli/terminal_text.h"
#include "engine/replacing_file.h"

namespace {

const char kUsageText[] =
    "\nCommands:\n"
    "  list                               the modules found: position, D2XX index, serial, description\n"
    "  program IMAGE [--offset A] [--fast] [--dump FILE] [--force] [--force-part NAME]\n"
    "                                     erase, program, read back and verify an image at flash\n"
    "                                     address A (default 0); --fast writes the same content in far\n"
    "                                     less time; --force takes a bitstream for another FPGA family\n"
    "  program IMAGE --all | --module N,M,... | --serial SN,SN,...  [options as above]\n"
    "                                     every module named at once, each in a thread of its own with\n"
    "                                     the same checks; each line starts with the module's serial, and\n"
    "                                     a summary table ends the run (no --dump)\n"
    "  station IMAGE [--format F] [--force] [--force-part NAME] [--report FILE]\n"
    "                                     wait for modules: each one plugged in is programmed (--fast)\n"
    "                                     and verified once, and stays done until it is unplugged;\n"
    "                                     Ctrl-C ends it with the count of modules passed and failed\n"
    "  station --job JOB [--station-id ID] [--operator NAME] [--report FILE]\n"
    "                                     the same, everything programmed as the job file says\n"
    "  station ... --events               the same, its lines JSON Lines events for a front end; the\n"
    "                                     end of standard input stops it as Ctrl-C does\n"
    "  job create JOB --image IMAGE [--name NAME] [--plain] [--offset A] [--format F] [--force]\n"
    "      [--quad-enable] [--parts P,Q] [--protect-after] [--retries N] [--slots LOC=NAME,...]\n"
    "      [--unit-address A (--unit-text TEMPLATE | --unit-mac BASE) --unit-count N [--unit-first N]\n"
    "       --counter FILE [--on-failure reuse|discard]]\n"
    "                                     a job file for stations: the image (checked as a run would,\n"
    "                                     its SHA-256 kept), how it is written (fast unless --plain),\n"
    "                                     the flash parts a module may carry, protection set after a\n"
    "                                     verified run, further tries after a failed verification,\n"
    "                                     and slot names for USB locations; never written over. Unit\n"
    "                                     data: each unit's number from the counter file (made when\n"
    "                                     missing), written at A as text (VK-{n:06}) or a MAC address\n"
    "  verify IMAGE [--offset A] [--dump FILE]\n"
    "                                     read back and compare, without erasing or writing\n"
    "  read OUT --length BYTES [--offset A]\n"
    "                                     dump flash contents to a file\n"
    "  info [--part-report]               the flash's part, identification, status register, unique ID\n"
    "                                     and what its SFDP says; --part-report adds the tables in hex\n"
    "  info IMAGE                         an image file's format, header and size; no module is used\n"
    "  protect                            set the block-protect bits over the whole flash\n"
    "  unprotect                          clear the block-protect bits (refused while SRWD is set)\n"
    "  quad-enable on|off                 set or clear the flash's quad enable bit, which an x4\n"
    "                                     bitstream needs (refused while SRWD is set)\n"
    "\n"
    "Every command but list takes --module N (a position as 'list' shows it, default 0) or\n"
    "--serial SN (the serial number 'list' shows, with or without its channel letter; a serial\n"
    "two modules carry is refused: choose by position). A module is opened where it was listed\n"
    "(its USB location) and must still carry the listed serial. Where several modules run, a\n"
    "module whose serial is empty or shared is named SERIAL@LOCATION (no-serial@1021).\n"
    "Numbers are decimal or 0x-hex, with an optional K (KiB) or M (MiB): 0x100000, 1M, 64K.\n"
    "An offset for program and verify is a multiple of 64 KiB; the image must fit behind it.\n"
    "IMAGE is a raw binary (.bin), a Xilinx bitstream (.bit: its configuration data is programmed)\n"
    "or Intel HEX (.mcs, .hex: programmed where it places its data, so no --offset), told apart by\n"
    "its name: a .bit must hold a bitstream and an .mcs or .hex Intel HEX (UTF-16 text is read too);\n"
    "any other name is raw, but for a whole bitstream, whose data is programmed. --format raw|bit|mcs\n"
    "says what IMAGE is whatever its name. A damaged or misnamed one is refused before anything is erased.\n"
    "--dump FILE writes what was read back to FILE, whole or not at all, never over the image.\n"
    "--report FILE (program, station) appends one CSV line per module, flushed to the disk as each\n"
    "run ends: time (UTC), serial, image, image_sha256, flash_part, flash_id, result, seconds,\n"
    "tool_version, usb_location; a new file starts with that header, and a file that does not is\n"
    "never added to. FILE must be a regular file.\n"
    "An output (OUT, --dump FILE) that is a file is replaced whole; a link, the file it leads to;\n"
    "a device or a FIFO is written as it is; a folder or a block device is refused first.\n"
    "A flash whose block protection covers the image is refused before anything is erased.\n"
    "The bytes a run keeps (after the image in its last sector, the gaps of an Intel HEX file)\n"
    "are saved in a journal before the first erase ($XDG_STATE_HOME/vornaflash/journal, or\n"
    "~/.local/state/vornaflash/journal) and written back whatever ends the run; when the module\n"
    "was lost, the next run on it writes them back from the journal first.\n"
    "Every run reads the flash's ID first and refuses a part it does not know before anything is\n"
    "erased; --force-part NAME (program, protect, unprotect, quad-enable) takes such a flash for that\n"
    "part. A flash the table knows is never taken for another part, and one that does not answer is\n"
    "refused by every command that reads or writes it. Every run reads what the flash says of itself\n"
    "(its SFDP) and refuses a part whose SFDP differs from the table on size, sector erase or\n"
    "addressing. --sfdp (program, verify, read, info) takes a flash the table does not know as its\n"
    "SFDP describes it: a program run tries its erase on the image's first and last sectors first,\n"
    "and refuses it when the erase takes more or less than its SFDP says; its registers are never\n"
    "written, and one with a block-protect bit set is refused.\n"
    "A bitstream is refused before anything is erased when the FPGA would not configure from it: for\n"
    "another device than a Kintex-7 (--force), read in x4 while the flash's quad enable bit is clear\n"
    "(--quad-enable sets it), read with addresses the flash does not take, jumping to where no\n"
    "bitstream is (or past 16 MiB, or to another device's bitstream), or writing into the data of a\n"
    "bitstream the flash holds. Its sync word is written last; the run's last lines say what the FPGA\n"
    "will configure.\n"
    "Known parts: {parts}.\n"
    "The D2XX library is FTDI's libftd2xx.so where the system has it, else the one installed with\n"
    "vornaflash (over libftdi1); --d2xx-library FILE or VORNA_D2XX_LIBRARY chooses one.\n"
    "A run stops at the first step that fails. Ctrl-C (or SIGTERM, SIGHUP, SIGQUIT) stops it once\n"
    "the current page, sector or read chunk is done, and it ends safely all the same; a closed\n"
    "output pipe does not stop it.\n"
    "\n"
    "Exit status:\n"
    "  0    success (program: \"Programming completed...\", verify: \"Verify completed...\")\n"
    "  1    verification found a difference\n"
    "  2    usage error\n"
    "  3    no module, image or output could be used, the flash is protected, or the device failed\n"
    "  4    no module could be read: another program or the kernel's serial driver holds the channels\n"
    "  128+N  stopped by signal N: 130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP, 131 SIGQUIT\n";

const wxCmdLineEntryDesc kOptions[] = {
    {wxCMD_LINE_SWITCH, "h", "help", "show this help", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
    {wxCMD_LINE_SWITCH, nullptr, "version", "print the version", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "fast", "program: gathered commands, 30 MHz, unchanged sectors skipped",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "force", "program: a bitstream made for another FPGA family too",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "all", "program: every listed module at once", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "quad-enable", "program: set the flash's quad enable bit where an x4 bitstream needs it",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "m", "module", "position of the module in the list (default 0)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "serial", "serial number of the module", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "length", "read: bytes to read", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "offset", "flash address (default 0)", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "dump", "program, verify: write the read-back to this file",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "report", "program, station: append a CSV record per module to this file",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "format", "raw, bit or mcs: what IMAGE is, whatever its name",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "force-part", "program, protect, unprotect, quad-enable: take the flash for this part",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "d2xx-library", "the D2XX library file to use (also VORNA_D2XX_LIBRARY)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "image", "job create: the image file the job programs", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "name", "job create: the job's name", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "plain", "job create: the plain writing, not the fast one", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "parts", "job create: the flash parts a module may carry, separated by commas",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "protect-after", "job create: write-protect the whole flash once a unit verified",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "retries", "job create: further tries for a unit whose verification failed",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "slots", "job create: LOC=NAME,...: a name for the slot at each USB location",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "unit-address", "job create: where each unit's own data goes in the flash",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "unit-text", "job create: the unit data's text, its number as {n} or {n:06}",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "unit-mac", "job create: the unit data is a MAC address: this base plus the number",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "unit-first", "job create: the first unit's number (0 unless given)", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "unit-count", "job create: how many numbers the job hands out", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "counter", "job create: the counter file the numbers come from", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "on-failure", "job create: a failed unit's number is discarded (the default) or reused",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "job", "station: the job file that says what is programmed", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "station-id", "station: the station's name in every record", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "operator", "station: the operator's name in every record", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "sfdp", "program, verify, read, info: a flash the table does not know, taken as its SFDP describes it",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "part-report", "info: the flash's ID, SFDP tables and registers, for adding it to the table",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_SWITCH, nullptr, "events", "station: JSON Lines events for a front end; the end of standard input stops",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "command", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "file", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_PARAM, nullptr, nullptr, "job-file", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

// Which file and which options each command takes; anything else is refused.
enum class FileUse { None, Needed, Optional };
struct Command {
    const char* name;
    FileUse file;
    std::set<std::string> options;
};

const Command kCommands[] = {
    {"list", FileUse::None, {}},
    {"program", FileUse::Needed,
     {"module", "serial", "offset", "fast", "dump", "force", "format", "force-part", "all", "report", "quad-enable", "sfdp"}},
    {"station", FileUse::Optional,
     {"force", "format", "force-part", "report", "quad-enable", "job", "station-id", "operator", "events"}},
    {"job", FileUse::Needed,
     {"image", "name", "plain", "fast", "offset", "format", "force", "quad-enable", "parts", "protect-after", "retries",
      "slots", "unit-address", "unit-text", "unit-mac", "unit-first", "unit-count", "counter", "on-failure"}},
    {"verify", FileUse::Needed, {"module", "serial", "offset", "dump", "format", "sfdp"}},
    {"read", FileUse::Needed, {"module", "serial", "offset", "length", "sfdp"}},
    {"info", FileUse::Optional, {"module", "serial", "format", "sfdp", "part-report"}},
    {"protect", FileUse::None, {"module", "serial", "force-part"}},
    {"unprotect", FileUse::None, {"module", "serial", "force-part"}},
    {"quad-enable", FileUse::Needed, {"module", "serial", "force-part"}},
};
const char* const kOptionNames[] = {"fast",  "force",   "module",     "serial",   "length", "offset",   "dump",
                                    "format", "force-part", "all",     "report",   "quad-enable", "image", "name",
                                    "plain", "parts",   "protect-after", "retries", "slots",  "job",      "station-id",
                                    "operator", "unit-address", "unit-text", "unit-mac", "unit-first", "unit-count",
                                    "counter", "on-failure", "events", "sfdp", "part-report"};

struct FormatName {
    const char* name;
    ImageFormat format;
};
const FormatName kFormatNames[] = {{"raw", ImageFormat::Raw}, {"bit", ImageFormat::Bitstream}, {"mcs", ImageFormat::IntelHex}};

constexpr std::size_t kTabWidth = 8;

// wxWidgets' own messages (the parser's complaints, the help), every line as the
// terminal may show it: an argument may hold any bytes.
class TerminalMessages : public wxMessageOutput {
public:
    explicit TerminalMessages(std::FILE* stream) : stream(stream) {}
    void Output(const wxString& text) override {
        // The help lines its options up with tabs: spaces to the next tab stop instead.
        std::string bytes;
        for (const char c : std::string(text.utf8_str().data())) {
            if (c == '\n') bytes += c;
            const std::size_t column = bytes.size() - (bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1);
            if (c == '\t') {
                bytes.append(kTabWidth - column % kTabWidth, ' ');
            } else if (c != '\n') {
                bytes += c;
            }
        }
        std::size_t start = 0;
        for (std::size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
            std::fprintf(stream, "%s\n", forTerminal(bytes.substr(start, end - start)).c_str());
            start = end + 1;
        }
        if (start < bytes.size()) std::fprintf(stream, "%s\n", forTerminal(bytes.substr(start)).c_str());
        std::fflush(stream);
    }

private:
    std::FILE* stream;
};

int usageError(const std::string& message) {
    std::fprintf(stderr, "%s\nTry 'vornaflash --help'.\n", forTerminal("vornaflash: " + message).c_str());
    return kExitUsage;
}



#ifdef _WIN32
// Arguments as Windows holds them, wide; paths go on as UTF-8, the engine's bytes here.
std::vector<std::wstring> systemArguments(int, char**) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments(wide, wide + count);
    LocalFree(wide);
    return arguments;
}

std::string bytesOf(const wxString& text) { return text.utf8_str().data(); }

#else
// Arguments as the system gave them: each byte becomes one character and back, so
// a file name survives whatever the locale makes of it.
std::vector<std::wstring> systemArguments(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i) {
        std::wstring wide;
        for (const char* c = argv[i]; *c != '\0'; ++c) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
        arguments.push_back(wide);
    }
    return arguments;
}

std::string bytesOf(const wxString& text) {
    std::string bytes;
    for (const wxUniChar c : text) bytes.push_back(static_cast<char>(c.GetValue() & 0xFF));
    return bytes;
}

#endif

// Every argument that looks like an option names one: the parser would drop some
// unknown ones ("--.offset=1M", "--\u2013offset") without a word, and the run go on without it.
// An option given twice: the parser would keep the last without a word.
bool optionsKnown(const std::vector<std::wstring>& arguments, std::string& unknown, std::string& twice) {
    std::set<const wxCmdLineEntryDesc*> given;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        if (argument == L"--") return true;  // what follows is no option
        if (argument.size() < 2 || argument[0] != L'-') continue;
        const auto option = std::find_if(std::begin(kOptions), std::end(kOptions), [&argument](const wxCmdLineEntryDesc& o) {
            if (o.kind == wxCMD_LINE_PARAM || o.kind == wxCMD_LINE_NONE) return false;
            const std::wstring name = argument.substr(0, argument.find(L'='));
            return (o.longName != nullptr && name == L"--" + wxString(o.longName).ToStdWstring()) ||
                   (o.shortName != nullptr && argument.compare(0, 2, L"-" + wxString(o.shortName).ToStdWstring()) == 0);
        });
        if (option == std::end(kOptions)) {
            unknown = bytesOf(wxString(argument));
            return false;
        }
        if (!given.insert(&*option).second) {
            twice = option->longName != nullptr ? option->longName : option->shortName;
            return false;
        }
    }
    return true;
}

// Whether two paths name one file, also one neither has created yet.
bool namesOneFile(const std::string& a, const std::string& b) {
    std::error_code first, second;
    return sameFile(a, b) || std::filesystem::weakly_canonical(a, first) == std::filesystem::weakly_canonical(b, second);
}

// A byte count or address: decimal (leading zeros too) or 0x-hex, then K or M.
bool parseNumber(const std::string& text, std::uint64_t& value) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 40;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::size_t at = hex ? 2 : 0;
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (; at < text.size(); ++at, ++digits) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        number = number * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        if (number > kLimit) return false;
    }
    if (digits == 0) return false;
    const std::string suffix = text.substr(at);
    if (suffix == "K" || suffix == "k") number <<= 10;
    else if (suffix == "M" || suffix == "m") number <<= 20;
    else if (!suffix.empty()) return false;
    value = number;
    return true;
}

int parseOption(const wxCmdLineParser& parser, const char* name, std::uint32_t& value, std::uint64_t limit) {
    wxString text;
    if (!parser.Found(name, &text)) return kExitSuccess;
    std::uint64_t number = 0;
    if (!parseNumber(bytesOf(text), number)) {
        return usageError("--" + std::string(name) + " takes a number: decimal or 0x-hex, with K or M");
    }
    if (number > limit) return usageError("--" + std::string(name) + " must stay inside 32 MiB, the largest flash");
    value = static_cast<std::uint32_t>(number);
    return kExitSuccess;
}

// A module's position as 'list' shows it: digits only, below the most a scan lists.
bool parsePosition(const std::string& digits, int& position) {
    std::uint64_t module = 0;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || !parseNumber(digits, module) ||
        module >= kMaxDevices) {
        return false;
    }
    position = static_cast<int>(module);
    return true;
}

// The comma-separated items of an option's text.
std::vector<std::string> itemsOf(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    items.push_back(text.substr(start));
    return items;
}

// --all, or lists in --module and --serial, for program: several modules at once.
int readModuleList(const wxCmdLineParser& parser, const std::string& command, ModuleList& modules) {
    wxString text;
    modules.all = parser.Found("all");
    if (modules.all && (parser.Found("module") || parser.Found("serial"))) {
        return usageError("--all, --module and --serial choose the same thing: give one");
    }
    if (parser.Found("module") && parser.Found("serial")) {
        return usageError("--module and --serial choose the same thing: give one");
    }
    if (command != "program") return kExitSuccess;
    if (parser.Found("module", &text)) {
        for (const std::string& item : itemsOf(bytesOf(text))) {
            int position = 0;
            if (!parsePosition(item, position)) {
                return usageError("--module takes positions as 'list' shows them, separated by commas");
            }
            modules.positions.push_back(position);
        }
    }
    if (parser.Found("serial", &text)) {
        for (const std::string& item : itemsOf(bytesOf(text))) {
            if (item.empty()) return usageError("--serial takes serial numbers as 'list' shows them, separated by commas");
            modules.serials.push_back(item);
        }
    }
    if (modules.several() && parser.Found("dump")) {
        return usageError("--dump names one file: it takes one module, not several");
    }
    return kExitSuccess;
}

// severalModules: --module and --serial hold lists, which readModuleList has read.
int readOptions(const wxCmdLineParser& parser, const Command& command, Target& target, bool severalModules) {
    for (const char* option : kOptionNames) {
        if (parser.Found(option) && command.options.count(option) == 0) {
            return usageError(std::string(command.name) + " does not take --" + option);
        }
    }
    wxString text;
    if (!severalModules && parser.Found("module", &text) && !parsePosition(bytesOf(text), target.position)) {
        return usageError("--module takes a position as 'list' shows it");
    }
    if (!severalModules && parser.Found("serial", &text)) {
        if (parser.Found("module")) return usageError("--module and --serial choose the same thing: give one");
        // An empty one (an unset variable in a script) must not mean "the first module".
        if (text.empty()) return usageError("--serial takes a serial number as 'list' shows it");
        target.serial = bytesOf(text);
    }
    if (parser.Found("dump", &text)) target.dump = bytesOf(text);
    if (parser.Found("format", &text)) {
        for (const FormatName& f : kFormatNames) {
            if (text == f.name) target.format = f.format;
        }
        if (!target.format) return usageError("--format takes raw, bit or mcs");
    }
    if (parser.Found("force-part", &text)) {
        target.forcedPart = partNamed(bytesOf(text));
        if (target.forcedPart == nullptr) return usageError("--force-part takes one of: " + partNames());
    }
    target.fast = parser.Found("fast");
    target.force = parser.Found("force");
    target.quadEnable = parser.Found("quad-enable");
    target.describedPart = parser.Found("sfdp");
    target.partReport = parser.Found("part-report");
    if (target.describedPart && target.forcedPart != nullptr) {
        return usageError("--sfdp takes a flash as it describes itself, --force-part as another part: give one");
    }
    if (target.describedPart && target.quadEnable) {
        return usageError("--sfdp never writes the flash's registers, so --quad-enable cannot go with it");
    }
    target.offsetGiven = parser.Found("offset");
    if (const int status = parseOption(parser, "offset", target.offset, kLargestFlashSize); status != kExitSuccess) {
        return status;
    }
    return parseOption(parser, "length", target.length, kLargestFlashSize);
}

// The D2XX library --d2xx-library names, as the system takes the path; empty: none.
std::string chosenLibrary(const wxCmdLineParser& parser) {
    wxString library;
    return parser.Found("d2xx-library", &library) ? bytesOf(library) : std::string();
}

// --parts: names of the table, separated by commas.
int readParts(const wxCmdLineParser& parser, Job& job) {
    wxString text;
    if (!parser.Found("parts", &text)) return kExitSuccess;
    for (const std::string& item : itemsOf(bytesOf(text))) {
        const FlashPartInfo* part = partNamed(item);
        if (part == nullptr) return usageError("--parts takes names of: " + partNames() + ", separated by commas");
        job.flashParts.push_back(part->name);
    }
    return kExitSuccess;
}

// --slots: LOC=NAME items, each location (hex, as 'list' shows it) once.
int readSlots(const wxCmdLineParser& parser, Job& job) {
    wxString text;
    if (!parser.Found("slots", &text)) return kExitSuccess;
    for (const std::string& item : itemsOf(bytesOf(text))) {
        const std::size_t equals = item.find('=');
        const std::string location = item.substr(0, equals);
        std::uint64_t value = 0;
        const bool hex = !location.empty() && location.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (equals == std::string::npos || equals + 1 == item.size() || !hex || !parseNumber("0x" + location, value) ||
            value > UINT32_MAX) {
            return usageError("--slots takes LOC=NAME items, LOC a USB location in hex as 'list' shows it, separated by "
                              "commas");
        }
        const auto location32 = static_cast<std::uint32_t>(value);
        if (!slotAt(job, location32).empty()) return usageError("--slots names the location " + location + " twice");
        job.slots.push_back({location32, item.substr(equals + 1)});
    }
    return kExitSuccess;
}

// A whole number an option gives, as --offset takes one (decimal or 0x hex).
bool numberOption(const wxCmdLineParser& parser, const char* option, std::uint64_t& value, bool& given) {
    wxString text;
    given = parser.Found(option, &text);
    return !given || parseNumber(bytesOf(text), value);
}

// --unit-address and what goes with it: each unit's own data.
int readUnitData(const wxCmdLineParser& parser, Job& job) {
    const char* const unitOptions[] = {"unit-address", "unit-text", "unit-mac", "unit-first", "unit-count", "counter",
                                       "on-failure"};
    if (std::none_of(std::begin(unitOptions), std::end(unitOptions), [&](const char* o) { return parser.Found(o); })) {
        return kExitSuccess;
    }
    UnitData data;
    std::uint64_t address = 0;
    bool given = false;
    if (!numberOption(parser, "unit-address", address, given) || !given || address >= kLargestFlashSize) {
        return usageError("unit data needs --unit-address A, an address inside 32 MiB");
    }
    data.address = static_cast<std::uint32_t>(address);
    if (!numberOption(parser, "unit-first", data.first, given)) return usageError("--unit-first takes a number");
    if (!numberOption(parser, "unit-count", data.count, given) || !given) {
        return usageError("unit data needs --unit-count N, how many numbers the job hands out");
    }
    wxString text;
    if (parser.Found("unit-text", &text)) data.text = bytesOf(text);
    if (parser.Found("unit-mac", &text)) {
        data.mac = parseMac(bytesOf(text));
        if (!data.mac) return usageError("--unit-mac takes a MAC address such as 02:00:00:00:00:00");
    }
    if (parser.Found("counter", &text)) data.counterFile = bytesOf(text);
    if (parser.Found("on-failure", &text)) {
        if (text != "reuse" && text != "discard") return usageError("--on-failure takes reuse or discard");
        data.reuseOnFailure = text == "reuse";
    }
    if (const std::string problem = unitDataProblem(data); !problem.empty()) {
        return usageError("the unit data cannot be used: " + problem);
    }
    job.unitData = data;
    return kExitSuccess;
}

// job create JOB --image IMAGE [options]
int runJobCommand(const wxCmdLineParser& parser, const Target& target) {
    if (target.file != "create") return usageError("job takes create: vornaflash job create JOB --image IMAGE");
    if (parser.GetParamCount() < 3) return usageError("job create needs the name of the job file to write");
    JobRequest request;
    request.jobPath = bytesOf(parser.GetParam(2));
    wxString text;
    if (!parser.Found("image", &text) || text.empty()) return usageError("job create needs --image IMAGE");
    request.target = target;
    request.target.file = bytesOf(text);
    if (parser.Found("plain") && parser.Found("fast")) return usageError("--fast and --plain choose one thing: give one");
    request.job.fast = !parser.Found("plain");
    if (parser.Found("name", &text)) request.job.name = bytesOf(text);
    request.job.protectAfter = parser.Found("protect-after");
    if (parser.Found("retries", &text)) {
        std::uint64_t retries = 0;
        const std::string digits = bytesOf(text);
        if (digits.find_first_not_of("0123456789") != std::string::npos || !parseNumber(digits, retries) ||
            retries > kMostRetries) {
            return usageError("--retries takes a number of further tries, at most " + std::to_string(kMostRetries));
        }
        request.job.retries = static_cast<unsigned>(retries);
    }
    if (const int status = readParts(parser, request.job); status != kExitSuccess) return status;
    if (const int status = readSlots(parser, request.job); status != kExitSuccess) return status;
    if (const int status = readUnitData(parser, request.job); status != kExitSuccess) return status;
    if (target.offset % kSectorSize != 0) return usageError("--offset must be a multiple of 64 KiB (0x10000)");
    return createJob(request, chosenLibrary(parser));
}

// station --job JOB: the job says what and how; only who, where and the report are given.
int readStationJob(const wxCmdLineParser& parser, StationSetup& setup) {
    wxString text;
    if (!parser.Found("job", &text)) {
        if (setup.target.file.empty()) return usageError("station needs an IMAGE, or --job JOB");
        for (const char* option : {"station-id", "operator"}) {
            if (parser.Found(option)) return usageError(std::string("--") + option + " goes with --job");
        }
        return kExitSuccess;
    }
    if (text.empty()) return usageError("--job takes a job file");
    if (!setup.target.file.empty()) return usageError("station --job takes no IMAGE: the job names it");
    for (const char* option : {"force", "format", "force-part", "quad-enable"}) {
        if (parser.Found(option)) {
            return usageError(std::string("station --job takes no --") + option + ": the job says how it programs");
        }
    }
    setup.jobPath = bytesOf(text);
    if (parser.Found("station-id", &text)) setup.stationId = bytesOf(text);
    if (parser.Found("operator", &text)) setup.operatorName = bytesOf(text);
    return kExitSuccess;
}

int runCommand(const wxCmdLineParser& parser) {
    if (parser.GetParamCount() == 0) return usageError("no command given");
    const std::string name = bytesOf(parser.GetParam(0));
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
        if (name == c.name) command = &c;
    }
    if (command == nullptr) return usageError("unknown command '" + name + "'");
    if (parser.GetParamCount() > 2 && name != "job") {
        return usageError("unexpected parameter '" + bytesOf(parser.GetParam(2)) + "': this command takes one file");
    }
    Target target;
    target.file = parser.GetParamCount() > 1 ? bytesOf(parser.GetParam(1)) : std::string();
    if (name == "quad-enable" && target.file != "on" && target.file != "off") {
        return usageError("quad-enable takes on or off");
    }
    if (command->file == FileUse::Needed && target.file.empty()) return usageError("this command needs a file");
    if (command->file == FileUse::None && !target.file.empty()) return usageError("this command takes no file");
    if (name == "info" && !target.file.empty() && (parser.Found("module") || parser.Found("serial"))) {
        return usageError("info IMAGE describes a file and uses no module: --module and --serial do not apply");
    }
    if (name == "info" && !target.file.empty() && (parser.Found("sfdp") || parser.Found("part-report"))) {
        return usageError("info IMAGE describes a file: --sfdp and --part-report are for a module's flash");
    }
    if (name == "info" && target.file.empty() && parser.Found("format")) {
        return usageError("--format is for an IMAGE: info without one reads the flash");
    }
    ModuleList modules;
    if (const int status = readModuleList(parser, name, modules); status != kExitSuccess) return status;
    if (const int status = readOptions(parser, *command, target, modules.several()); status != kExitSuccess) {
        return status;
    }
    if ((name == "program" || name == "verify") && target.offset % kSectorSize != 0) {
        return usageError("--offset for " + name + " must be a multiple of 64 KiB (0x10000)");
    }
    if ((name == "program" || name == "verify") && target.offset >= kLargestFlashSize) {
        return usageError("--offset for " + name + " must leave room for the image inside 32 MiB, the largest flash");
    }

    wxString report;
    if (parser.Found("report", &report) && report.empty()) return usageError("--report takes a file name");
    if (!report.empty() && !target.dump.empty() && namesOneFile(bytesOf(report), target.dump)) {
        return usageError("--dump and --report name one file: the read-back would replace the records");
    }
    if (modules.several()) return programModules(target, modules, chosenLibrary(parser), bytesOf(report));
    if (name == "job") return runJobCommand(parser, target);
    if (name == "station") {
        StationSetup setup;
        setup.target = target;
        setup.library = chosenLibrary(parser);
        setup.reportPath = bytesOf(report);
        setup.events = parser.Found("events");
        if (const int status = readStationJob(parser, setup); status != kExitSuccess) return status;
        return runStation(setup);
    }
    if (name == "program" && !report.empty()) return programOneReported(target, chosenLibrary(parser), bytesOf(report));
    TerminalProgrammer programmer(chosenLibrary(parser));
    if (name == "list") return programmer.list();
    if (name == "program") return programmer.program(target);
    if (name == "verify") return programmer.verify(target);
    if (name == "info") return target.file.empty() ? programmer.info(target) : programmer.describeImage(target);
    if (name == "protect" || name == "unprotect") return programmer.setProtection(target, name == "protect");
    if (name == "quad-enable") return programmer.setQuadEnable(target, target.file == "on");
    if (!parser.Found("length")) return usageError("read needs --length");
    if (target.length == 0) return usageError("--length must be 1 to 32 MiB");
    if (target.offset + std::uint64_t{target.length} > kLargestFlashSize) {
        return usageError("--offset and --length must stay inside 32 MiB, the largest flash");
    }
    return programmer.read(target);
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
    // The parser's complaints go to standard error, the help asked for to standard output.
    delete wxMessageOutput::Set(new TerminalMessages(stderr));

    std::vector<std::wstring> wide = systemArguments(argc, argv);
    std::vector<wchar_t*> arguments;
    for (std::wstring& w : wide) arguments.push_back(w.data());
    arguments.push_back(nullptr);
    if (std::string unknown, twice; !optionsKnown(wide, unknown, twice)) {
        return usageError(twice.empty() ? "unknown option '" + unknown + "'"
                                        : "--" + twice + " is given twice: give it once");
    }
    wxCmdLineParser parser(kOptions, static_cast<int>(wide.size()), arguments.data());
    parser.SetLogo("vornaflash " VORNA_VERSION
                   ": program the SPI flash of a Vorna Kintex 7 FPGA Module.");
    wxString usage(kUsageText);
    usage.Replace("{parts}", wxString::FromUTF8(partNames()));
    parser.AddUsageText(usage);
    switch (parser.Parse(false)) {
        case 0: break;
        case -1:
            delete wxMessageOutput::Set(new TerminalMessages(stdout));
            parser.Usage();
            return kExitSuccess;
        default: std::fprintf(stderr, "Try 'vornaflash --help'.\n"); return kExitUsage;
    }
    if (parser.Found("version")) {
        std::printf("vornaflash " VORNA_VERSION "\n");
        TerminalProgrammer programmer(chosenLibrary(parser));
        if (programmer.loadD2xxLibrary() != 0) {
            std::fprintf(stderr, "vornaflash: no D2XX library could be loaded\n");
            return kExitUnusable;
        }
        std::printf("D2XX library: %s\n", programmer.libraryFile().c_str());
        return kExitSuccess;
    }
    installStopSignals();
    const int status = runCommand(parser);
    if (laterSignals() > 0) {
        std::fprintf(stderr, "vornaflash: %d more signal%s came while the run was ending; it still ended safely\n",
                     laterSignals(), laterSignals() == 1 ? "" : "s");
    }
    return status;
}
