// Files through each system's own API: POSIX calls on paths as bytes here, the
// Windows file API on wide paths there. A path held as bytes is what the system
// takes on POSIX, UTF-8 on Windows.
#pragma once

#include <wx/log.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace system_file {

#ifdef _WIN32
using NativePath = std::wstring;
#else
using NativePath = std::string;
#endif

NativePath nativePath(const std::string& path);

// A file as the system knows it under any name: device and inode, or volume and file index.
struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool known() const { return volume != 0 || index != 0; }
    bool operator==(const Identity& other) const { return volume == other.volume && index == other.index; }
};

// The identity of the file a path names; unknown when it names none.
Identity identityOf(const std::string& path);

// The code of the last failed call (errno, or GetLastError) and the system's text for a code.
std::uint32_t lastError();
inline std::string describeError(std::uint32_t code) { return wxSysErrorMsgStr(code).utf8_str().data(); }

// An existing file, opened for reading as the image loader needs it.
class Input {
public:
    Input() = default;
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // 0, or the system's error code.
    std::uint32_t open(const NativePath& path);
    // Reads until the buffer is full or the file ends; 0 or the system's error code,
    // with got counting what arrived either way.
    std::uint32_t read(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& got);
    Identity identity() const;
    // A regular file's size; false for anything else (a FIFO, a device), or unknown.
    bool regularSize(std::uint64_t& bytes) const;
    // A FIFO, a device or a socket: no file with a size of its own.
    bool isStream() const;

private:
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
};

// A file created (or emptied) for writing.
class Output {
public:
    Output() = default;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // exclusive: only a file that does not exist yet. False with lastError() set.
    bool create(const std::string& path, bool exclusive);
    // A regular file appended to, created when missing; anything else (a folder, a
    // device, a FIFO) refused at once. Each write goes to the file's end.
    bool append(const std::string& path);
    // The file's length now; 0 when it cannot be told.
    std::uint64_t size() const;
    // For a file opened by append: its first bytes, at most `most`; false when they
    // cannot be read.
    bool readStart(std::string& bytes, std::size_t most) const;
    // For a file opened by append: the bytes added whole at its end, under a lock no
    // other process's appendWhole passes, and down to the disk; a write that fails or
    // falls short is cut back off, leaving the file as it was. False with lastError() set.
    // `firstIfEmpty` goes before them when the file is empty; a file whose last line
    // was left without its end (another program's) gets one first, so the bytes
    // added start a line of their own.
    bool appendWhole(const std::string& text, const std::string& firstIfEmpty);
    // The open file's identity, to tell whether its path still names it.
    Identity identity() const;
    // An existing stream, written as it is: nothing truncated, nothing created, and
    // a FIFO without a reader refused at once instead of waited for.
    bool openStream(const std::string& path);
    // A write that waits for a slow or stalled reader of a stream gives up once `stop`
    // says so (checked at least every kStopCheckMs), failing as interrupted.
    void stopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }
    bool write(const void* bytes, std::size_t n);
    // Down to the disk, so a rename after it never shows a file only partly there.
    bool flush();
    bool close();
    bool isOpen() const { return handle_ != -1; }
    // Whether the last failed create found the file already there.
    static bool existed(std::uint32_t error);
    // Whether the last failed openStream found a FIFO that nobody reads.
    static bool noReader(std::uint32_t error);

    static constexpr int kStopCheckMs = 100;

private:
    bool waitWritable() const;

    std::intptr_t handle_ = -1;
    std::function<bool()> stop_;
};

// An existing file held under an exclusive advisory lock while the object lives: a
// process that tries to take it too finds it held. take() is false when the file
// cannot be opened, or when another process holds it (`held` then says so).
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool take(const std::string& path, bool& held);
    // The same, the file made (empty) when there is none yet: a lock file of its own.
    bool takeCreating(const std::string& path, bool& held);
    void release();
    bool taken() const { return handle_ != -1; }

private:
    std::intptr_t handle_ = -1;
};

// Puts `from` in the place of `to`, which it replaces whole. False with lastError() set.
bool replace(const std::string& from, const std::string& to);
void remove(const std::string& path);
// Brings a folder's entries (a rename into it) down to the disk; true where the
// system does that with the rename itself.
bool syncFolder(const std::string& path);

// What an output path names, links followed: nothing yet, a regular file, a stream
// (a character device or a FIFO: written as it is, never replaced), or what no
// output may be (a folder, a block device, a socket, a link leading nowhere).
enum class PathKind { Missing, Regular, Stream, Folder, BlockDevice, Socket, BrokenLink };
PathKind kindOf(const std::string& path);
// Whether the path, links followed, names a FIFO.
bool isFifo(const std::string& path);
// Where a path leads once its links are followed: the file to replace. The path
// itself when it names no link.
std::string finalPath(const std::string& path);

// How many names (hard links) the file a path names has; 0 when it cannot be told.
std::uint32_t linkCount(const std::string& path);

// The size of the file a path names and whether it is a regular file; 0, or the
// system's error code.
std::uint32_t sizeOf(const std::string& path, std::uint64_t& size, bool& regular);

// The same on every system: the lock file made when missing, then taken.
inline bool FileLock::takeCreating(const std::string& path, bool& held) {
    held = false;
    if (kindOf(path) == PathKind::Missing) {
        Output made;
        if (!made.append(path)) return false;
        made.close();
    }
    return take(path, held);
}

}  // namespace system_file
