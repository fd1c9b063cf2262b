#include "cli/report_file.h"

#include <wx/datetime.h>

#include <cstdio>
#include <cstring>

#include "engine/shown_text.h"

const char kReportHeader[] =
    "time,serial,image,image_sha256,flash_part,flash_id,result,seconds,tool_version,usb_location\n";

namespace {

// What a spreadsheet takes for the start of a formula.
constexpr char kFormulaStarts[] = "=+-@\t\r";
constexpr char kTextMark = '\'';

// The time stamp, in UTC as ISO 8601 writes it.
std::string utcNow() {
    return wxDateTime::Now().Format("%Y-%m-%dT%H:%M:%SZ", wxDateTime::UTC).utf8_str().data();
}

// A USB location in hex, as the lines name a module by it (VK000001@1021).
std::string locationText(const std::optional<std::uint32_t>& location) {
    if (!location) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%x", *location);
    return text;
}

// Whether a report holds nothing yet or starts with the header a run writes: records
// are never added to a file of something else, or of another layout.
bool startsAsReport(const system_file::Output& file) {
    const std::string header = kReportHeader;
    std::string start;
    if (!file.readStart(start, header.size())) return false;
    // A file of the header alone may have lost its line end to an editor.
    return start.empty() || start == header || start == header.substr(0, header.size() - 1);
}

}  // namespace

std::string csvField(const std::string& text) {
    std::string field = shown::utf8(text);
    if (!text.empty() && std::strchr(kFormulaStarts, text.front()) != nullptr) field.insert(field.begin(), kTextMark);
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

bool ReportFile::open(const std::string& name, std::string& error) {
    path = name;
    if (system_file::kindOf(name) == system_file::PathKind::BrokenLink) {
        error = "cannot append to the report " + name + ": it is a link to a file that does not exist";
        return false;
    }
    const bool existed = system_file::kindOf(name) != system_file::PathKind::Missing;
    if (!file.append(name)) {
        error = "cannot append to the report " + name + " (it must be a regular file): " +
                system_file::describeError(system_file::lastError());
        return false;
    }
    opened = file.identity();
    if (!startsAsReport(file)) {
        error = "the report " + name + " does not start with the header vornaflash writes (" +
                std::string(kReportHeader, sizeof kReportHeader - 2) + "): it is not added to; name a new file";
        file.close();
        return false;
    }
    if (writeWhole("", error)) return true;
    // A report this run created and could not start (a full disk) is not left behind empty.
    const bool emptyOfOurs = !existed && file.size() == 0 && system_file::identityOf(name) == opened;
    file.close();
    if (emptyOfOurs) system_file::remove(name);
    return false;
}

std::string ReportFile::line(const RunRecord& record) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", record.seconds);
    return utcNow() + "," + csvField(record.serial) + "," + csvField(record.image) + "," + csvField(record.imageSha256) +
           "," + csvField(record.flashPart) + "," + csvField(record.flashId) + "," + csvField(record.result) + "," +
           seconds + "," + VORNA_VERSION + "," + locationText(record.location) + "\n";
}

bool ReportFile::append(const RunRecord& record, std::string& error) { return writeWhole(line(record), error); }

bool ReportFile::stillThere(std::string& error) const {
    // An editor's save puts a new file in its place, a clean-up removes it: the old
    // file, still open here, is no one's report any more.
    if (system_file::identityOf(path) == opened) return true;
    error = "the report " + path + " was replaced or removed while the run went on";
    return false;
}

bool ReportFile::writeWhole(const std::string& text, std::string& error) {
    if (!stillThere(error)) return false;
    // The header goes with the first record, under the same lock, so that two runs
    // starting one report write it once.
    if (!file.appendWhole(text, kReportHeader)) {
        error = "cannot write to the report " + path + ": " + system_file::describeError(system_file::lastError());
        return false;
    }
    return true;
}
