#include "cli/report_file.h"

#include <wx/datetime.h>

#include <cstdio>

const char kReportHeader[] = "time,serial,image,image_sha256,flash_part,flash_id,result,seconds,tool_version\n";

namespace {

// The time stamp, in UTC as ISO 8601 writes it.
std::string utcNow() {
    return wxDateTime::Now().Format("%Y-%m-%dT%H:%M:%SZ", wxDateTime::UTC).utf8_str().data();
}

}  // namespace

std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') quoted += '"';
    }
    return quoted + "\"";
}

bool ReportFile::open(const std::string& name, std::string& error) {
    path = name;
    if (!file.append(name)) {
        error = "cannot append to the report " + name + " (it must be a regular file): " +
                system_file::describeError(system_file::lastError());
        return false;
    }
    return file.size() > 0 || writeWhole(kReportHeader, error);
}

bool ReportFile::append(const RunRecord& record, std::string& error) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", record.seconds);
    const std::string line = utcNow() + "," + csvField(record.serial) + "," + csvField(record.image) + "," +
                             record.imageSha256 + "," + csvField(record.flashPart) + "," + record.flashId + "," +
                             csvField(record.result) + "," + seconds + "," + VORNA_VERSION + "\n";
    return writeWhole(line, error);
}

bool ReportFile::writeWhole(const std::string& line, std::string& error) {
    if (!file.write(line.data(), line.size()) || !file.flush()) {
        error = "cannot write to the report " + path + ": " + system_file::describeError(system_file::lastError());
        return false;
    }
    return true;
}
