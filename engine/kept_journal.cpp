#include "engine/kept_journal.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/flash_parts.h"
#include "engine/replacing_file.h"
#include "engine/system_file.h"

namespace kept_journal {
namespace {

const char kFirstLine[] = "vornaflash kept bytes 1";
const char kDataLine[] = "data";
const char kSuffix[] = ".kept";
const char kAsideSuffix[] = ".unused";
// The kept bytes of one run lie in the largest flash; its header lines take little.
constexpr std::uint64_t kHeaderRoom = 1u << 20;
constexpr std::uint64_t kLargestJournal = std::uint64_t{kLargestFlashSize} + kHeaderRoom;

// A serial as a file name takes it: letters and digits as they are, every other byte %XX.
std::string escaped(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')) {
            out += c;
        } else {
            char text[4];
            std::snprintf(text, sizeof text, "%%%02X", byte);
            out += text;
        }
    }
    return out;
}

std::string withoutBlanks(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ') out += c;
    }
    return out;
}

// The part of a journal's name that names the module and the flash.
std::string stem(const JournalKey& key) {
    return "module-" + escaped(key.serial) + "-flash-" + withoutBlanks(key.flashId) + "-usb-";
}

std::string locationText(std::uint32_t location) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", location);
    return text;
}

bool fail(std::string& problem, const std::string& why) {
    problem = why;
    return false;
}

}  // namespace

std::string pathBytes(const std::filesystem::path& path) { return path.u8string(); }

std::filesystem::path folder() {
#ifdef _WIN32
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    const std::filesystem::path base = local != nullptr && *local != L'\0' ? std::filesystem::path(local) : ".";
    return base / "vornaflash" / "journal";
#else
    const char* state = std::getenv("XDG_STATE_HOME");
    // The specification takes only an absolute path; a relative one is ignored.
    if (state != nullptr && state[0] == '/') return std::filesystem::path(state) / "vornaflash" / "journal";
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home != nullptr && *home != '\0' ? home : ".";
    return base / ".local" / "state" / "vornaflash" / "journal";
#endif
}

std::filesystem::path fileFor(const JournalKey& key) {
    return folder() / (stem(key) + locationText(key.location) + kSuffix);
}

std::vector<std::filesystem::path> find(const JournalKey& key, bool anyLocation) {
    std::vector<std::filesystem::path> found;
    if (!anyLocation) {
        std::error_code error;
        if (std::filesystem::is_regular_file(fileFor(key), error)) found.push_back(fileFor(key));
        return found;
    }
    const std::string prefix = stem(key);
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().u8string();
        const bool ours = name.compare(0, prefix.size(), prefix) == 0 && name.size() > prefix.size() + sizeof kSuffix - 1 &&
                          name.compare(name.size() - (sizeof kSuffix - 1), std::string::npos, kSuffix) == 0;
        if (ours) found.push_back(it->path());
    }
    return found;
}

bool save(const JournalKey& key, const std::vector<KeptRange>& ranges, std::filesystem::path& file,
          std::string& problem) {
    std::error_code error;
    std::filesystem::create_directories(folder(), error);
    if (error) return fail(problem, "cannot create " + pathBytes(folder()) + ": " + error.message());
    std::ostringstream header;
    header << kFirstLine << "\nmodule " << escaped(key.serial) << "\nusb " << locationText(key.location) << "\nflash "
           << key.flashId << "\n";
    for (const KeptRange& range : ranges) header << "range " << range.address << " " << range.bytes.size() << "\n";
    header << kDataLine << "\n";
    file = fileFor(key);
    ReplacingFile out;
    bool written = out.open(pathBytes(file));
    const std::string text = header.str();
    written = written && out.write(text.data(), text.size());
    for (const KeptRange& range : ranges) written = written && out.write(range.bytes.data(), range.bytes.size());
    if (!written || !out.commit()) return fail(problem, out.problem());
    // The rename itself reaches the disk only with its folder.
    if (!system_file::syncFolder(pathBytes(folder()))) {
        return fail(problem, system_file::describeError(system_file::lastError()));
    }
    return true;
}

bool load(const std::filesystem::path& file, std::vector<KeptRange>& ranges, std::string& problem) {
    std::uint64_t size = 0;
    bool regular = false;
    if (const std::uint32_t error = system_file::sizeOf(pathBytes(file), size, regular); error != 0) {
        return fail(problem, system_file::describeError(error));
    }
    if (!regular || size > kLargestJournal) return fail(problem, "it is not a journal of kept bytes");
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    system_file::Input input;
    std::uint32_t got = 0;
    std::uint32_t error = input.open(system_file::nativePath(pathBytes(file)));
    if (error == 0) error = input.read(content.data(), static_cast<std::uint32_t>(content.size()), got);
    if (error != 0) return fail(problem, system_file::describeError(error));
    const std::string marker = std::string("\n") + kDataLine + "\n";
    const std::string text(content.begin(), content.begin() + got);
    const std::size_t dataAt = text.find(marker);
    if (dataAt == std::string::npos || text.compare(0, sizeof kFirstLine - 1, kFirstLine) != 0) {
        return fail(problem, "it is not a journal of kept bytes");
    }
    std::istringstream header(text.substr(0, dataAt));
    std::size_t offset = dataAt + marker.size();
    ranges.clear();
    for (std::string line; std::getline(header, line);) {
        std::istringstream fields(line);
        std::string word;
        std::uint64_t address = 0;
        std::uint64_t length = 0;
        if (!(fields >> word) || word != "range") continue;
        if (!(fields >> address >> length) || address + length > kLargestJournal || offset + length > got) {
            return fail(problem, "it is cut short or damaged");
        }
        KeptRange range;
        range.address = static_cast<std::uint32_t>(address);
        range.bytes.assign(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + length));
        offset += length;
        ranges.push_back(std::move(range));
    }
    if (offset != got || ranges.empty()) return fail(problem, "it is cut short or damaged");
    return true;
}

bool remove(const std::filesystem::path& file, std::string& problem) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return fail(problem, error.message());
    return true;
}

bool setAside(const std::filesystem::path& file, std::filesystem::path& aside, std::string& problem) {
    aside = file;
    aside += kAsideSuffix;
    std::error_code error;
    std::filesystem::rename(file, aside, error);
    if (error) return fail(problem, error.message());
    return true;
}

}  // namespace kept_journal
