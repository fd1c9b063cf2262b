#include "engine/kept_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/digest.h"
#include "engine/flash_parts.h"
#include "engine/replacing_file.h"
#include "engine/system_file.h"

namespace kept_journal {
namespace {

const char kFirstLine[] = "vornaflash kept bytes 3";
const char kDataLine[] = "data";
const char kSuffix[] = ".kept";
// The kept bytes of one run lie in the largest flash; its header lines take little.
constexpr std::uint64_t kHeaderRoom = 1u << 20;
constexpr std::uint64_t kLargestJournal = std::uint64_t{kLargestFlashSize} + kHeaderRoom;
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;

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

// The part of a journal's name that names the module's serial and the flash.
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

// A whole unsigned number of the text, digits only; false otherwise.
bool number(const std::string& text, int base, std::uint64_t limit, std::uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, base);
    const bool digitsOnly = text.find_first_not_of(base == kHexBase ? "0123456789abcdefABCDEF" : "0123456789") ==
                            std::string::npos;
    if (!digitsOnly || *end != '\0' || parsed > limit) return false;
    value = parsed;
    return true;
}

void writeRanges(std::ostringstream& header, const char* word, const std::vector<KeptRange>& ranges) {
    for (const KeptRange& range : ranges) header << word << " " << range.address << " " << range.bytes.size() << "\n";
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
    // The XDG Base Directory rules take only an absolute path; a relative one is ignored.
    if (state != nullptr && state[0] == '/') return std::filesystem::path(state) / "vornaflash" / "journal";
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home != nullptr && *home != '\0' ? home : ".";
    return base / ".local" / "state" / "vornaflash" / "journal";
#endif
}

std::filesystem::path fileFor(const JournalKey& key) {
    return folder() / (stem(key) + locationText(key.location) + kSuffix);
}

std::vector<std::filesystem::path> find(const JournalKey& key) {
    std::vector<std::filesystem::path> found;
    if (!folder().is_absolute()) return found;
    const std::string prefix = stem(key);
    const std::size_t suffixLength = sizeof kSuffix - 1;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().u8string();
        const bool ours = name.size() > prefix.size() + suffixLength && name.compare(0, prefix.size(), prefix) == 0 &&
                          name.compare(name.size() - suffixLength, std::string::npos, kSuffix) == 0;
        if (ours) found.push_back(it->path());
    }
    return found;
}

// The data section: the kept bytes, then the floors, in the order of their lines.
std::string dataOf(const Journal& journal) {
    std::string data;
    for (const auto* ranges : {&journal.kept, &journal.floors}) {
        for (const KeptRange& range : *ranges) data.append(range.bytes.begin(), range.bytes.end());
    }
    return data;
}

// Kept ranges apart from each other, each inside a floor.
bool consistent(Journal& journal) {
    std::sort(journal.kept.begin(), journal.kept.end(),
              [](const KeptRange& a, const KeptRange& b) { return a.address < b.address; });
    for (std::size_t i = 0; i < journal.kept.size(); ++i) {
        const KeptRange& range = journal.kept[i];
        const std::uint64_t end = std::uint64_t{range.address} + range.bytes.size();
        if (i + 1 < journal.kept.size() && end > journal.kept[i + 1].address) return false;
        const bool floored = std::any_of(journal.floors.begin(), journal.floors.end(), [&](const KeptRange& floor) {
            return floor.address <= range.address && end <= std::uint64_t{floor.address} + floor.bytes.size();
        });
        if (!floored) return false;
    }
    return true;
}

bool save(const Journal& journal, std::filesystem::path& file, std::string& problem) {
    // A folder relative to where this run started is another folder for the next run,
    // which would not find the journal: no journal, then, and nothing erased.
    if (!folder().is_absolute()) {
        return fail(problem, "there is no folder for it: HOME (or XDG_STATE_HOME) is not an absolute path");
    }
    std::error_code error;
    std::filesystem::create_directories(folder(), error);
    if (error) return fail(problem, "cannot create " + pathBytes(folder()) + ": " + error.message());
    file = fileFor(journal.key);
    // Written through a device or a link, the bytes would not be where the next run looks.
    const std::filesystem::file_status there = std::filesystem::symlink_status(file, error);
    if (std::filesystem::exists(there) && !std::filesystem::is_regular_file(there)) {
        return fail(problem, "its name is taken by something that is not a regular file");
    }
    const std::string data = dataOf(journal);
    const auto digest = sha256Of(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (!digest) return fail(problem, "its digest could not be taken");
    std::ostringstream header;
    header << kFirstLine << "\nmodule " << escaped(journal.key.serial) << "\nusb " << locationText(journal.key.location)
           << "\nflash " << journal.key.flashId << "\nsha256 " << *digest << "\n";
    writeRanges(header, "range", journal.kept);
    writeRanges(header, "floor", journal.floors);
    header << kDataLine << "\n";
    ReplacingFile out;
    const std::string text = header.str() + data;
    if (!out.open(pathBytes(file)) || !out.write(text.data(), text.size()) || !out.commit()) {
        return fail(problem, out.problem());
    }
    // The rename itself reaches the disk only with its folder.
    if (!system_file::syncFolder(pathBytes(folder()))) {
        return fail(problem, system_file::describeError(system_file::lastError()));
    }
    return true;
}

bool load(const std::filesystem::path& file, std::uint32_t flashSize, Journal& journal, std::string& problem) {
    const std::string damaged = "it is cut short or damaged";
    std::error_code error;
    const std::filesystem::file_status there = std::filesystem::symlink_status(file, error);
    if (!std::filesystem::is_regular_file(there)) return fail(problem, "it is not a regular file");
    std::uint64_t size = 0;
    bool regular = false;
    if (const std::uint32_t code = system_file::sizeOf(pathBytes(file), size, regular); code != 0) {
        return fail(problem, system_file::describeError(code));
    }
    if (size > kLargestJournal) return fail(problem, damaged);
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    system_file::Input input;
    std::uint32_t got = 0;
    std::uint32_t code = input.open(system_file::nativePath(pathBytes(file)));
    if (code == 0) code = input.read(content.data(), static_cast<std::uint32_t>(content.size()), got);
    if (code != 0) return fail(problem, system_file::describeError(code));
    const std::string marker = std::string("\n") + kDataLine + "\n";
    const std::string text(content.begin(), content.begin() + got);
    const std::size_t dataAt = text.find(marker);
    if (dataAt == std::string::npos || text.compare(0, text.find('\n'), kFirstLine) != 0) {
        return fail(problem, "it is not a journal of kept bytes");
    }
    std::istringstream header(text.substr(0, dataAt));
    const std::uint64_t dataStart = dataAt + marker.size();
    std::uint64_t offset = dataStart;
    std::string digest;
    journal = Journal{};
    for (std::string line; std::getline(header, line);) {
        std::istringstream fields(line);
        std::string word, first, second;
        fields >> word >> first >> second;
        if (word == "sha256") digest = first;
        if (word == "usb") {
            std::uint64_t location = 0;
            if (!number(first, kHexBase, UINT32_MAX, location)) return fail(problem, damaged);
            journal.key.location = static_cast<std::uint32_t>(location);
            continue;
        }
        if (word != "range" && word != "floor") continue;
        std::uint64_t address = 0;
        std::uint64_t length = 0;
        // Every range inside the flash, and inside the file: no sum here can wrap.
        if (!number(first, kDecimalBase, flashSize, address) || !number(second, kDecimalBase, flashSize, length) ||
            length == 0 || length > flashSize - address || length > got - offset) {
            return fail(problem, damaged);
        }
        KeptRange range;
        range.address = static_cast<std::uint32_t>(address);
        range.bytes.assign(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + length));
        offset += length;
        (word == "range" ? journal.kept : journal.floors).push_back(std::move(range));
    }
    if (offset != got || journal.kept.empty() || !consistent(journal)) return fail(problem, damaged);
    const auto computed = sha256Of(content.data() + dataStart, static_cast<std::size_t>(got - dataStart));
    if (!computed || *computed != digest) return fail(problem, "its digest does not match its bytes");
    return true;
}

bool remove(const std::filesystem::path& file, std::string& problem) {
    std::error_code error;
    std::filesystem::remove(file, error);
    if (error) return fail(problem, error.message());
    return true;
}

}  // namespace kept_journal
