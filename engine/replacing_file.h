// An output file written whole or not at all. A regular file, or a new one, gets the
// bytes through a temporary file beside it, which replaces it by a rename only once
// everything is written; a link is followed and the file it leads to replaced the
// same way. A stream (a character device such as /dev/null, a FIFO) is written as
// it is and never replaced. A folder, a block device, a socket or a link leading
// nowhere is refused. Paths are bytes as system_file takes them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "engine/system_file.h"

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();  // an uncommitted temporary file is removed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Empty when the path can take the output: a stream, or a folder that takes a
    // new file (tried, and removed at once). Else why not, in words. Nothing is
    // changed, so a command can ask before it touches anything.
    static std::string refusal(const std::string& path);
    // As refusal, but a stream is opened now and kept for the output: a FIFO nobody
    // reads is refused before anything is touched, and one that has a reader keeps it.
    std::string claim(const std::string& path);

    // Creates the temporary file, or opens the stream; false with problem() set.
    bool open(const std::string& path);
    // A write that waits for a stream's reader gives up once `stop` says so.
    void stopWhen(std::function<bool()> stop);
    bool write(const void* bytes, std::size_t n);
    bool commit();
    // Why the last step failed, in words.
    const std::string& problem() const { return problem_; }

private:
    bool fail();
    bool createTemporary(const std::string& beside);

    std::string path_;
    std::string temporary_;
    bool stream_ = false;
    std::function<bool()> stop_;
    std::string problem_;
    system_file::Output file_;
};

// Whether two paths name the same file, under whatever names.
bool sameFile(const std::string& a, const std::string& b);
