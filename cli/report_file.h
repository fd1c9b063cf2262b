// The production record: one CSV line per module run, appended to a file that keeps
// every earlier line. Each record goes out in one write and is flushed to the disk
// before the next one, so a crash loses at most the line being written.
#pragma once

#include <string>

#include "engine/system_file.h"

// What one module's run came to.
struct RunRecord {
    std::string serial;
    std::string image;        // the image's path as given
    std::string imageSha256;  // lower-case hex
    std::string flashPart;    // the part's name, "" when not identified
    std::string flashId;      // the identification bytes read, "" when none were
    std::string result;       // as the summary says it
    double seconds = 0;
};

// The header line a new (or empty) report starts with.
extern const char kReportHeader[];

class ReportFile {
public:
    // Opens a regular file for appending, creating it when missing; false with `error` set.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return file.isOpen(); }
    // One record, whole, then flushed to the disk; false with `error` set.
    bool append(const RunRecord& record, std::string& error);

private:
    bool writeWhole(const std::string& line, std::string& error);

    system_file::Output file;
    std::string path;
};

// A CSV field as RFC 4180 writes it: quoted, inner quotes doubled, when it holds a
// comma, a quote or a line end.
std::string csvField(const std::string& text);
