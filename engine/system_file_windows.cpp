// Files through the Windows file API: wide paths (UTF-8 where held as bytes),
// errors are GetLastError codes.
#include <windows.h>

#include <string>

#include "engine/system_file.h"

namespace system_file {
namespace {

HANDLE fileHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Identity identityOfHandle(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return {};
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The loader reads a whole image at once: one call asks for at most this much.
constexpr DWORD kLargestRead = 1u << 30;
constexpr int kDwordBits = 32;  // the high half of a 64-bit offset

}  // namespace

NativePath nativePath(const std::string& path) { return wxString::FromUTF8(path.data(), path.size()).ToStdWstring(); }

Identity identityOf(const std::string& path) {
    // Opened for its attributes only, so a file open elsewhere is still known.
    const HANDLE file = CreateFileW(nativePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    const Identity identity = identityOfHandle(file);
    CloseHandle(file);
    return identity;
}

std::uint32_t lastError() { return GetLastError(); }

Input::~Input() {
    if (handle_ != -1) CloseHandle(fileHandle(handle_));
}

std::uint32_t Input::open(const NativePath& path) {
    // Other programs may write the file meanwhile, none may hold it open for reading.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return 0;
}

std::uint32_t Input::read(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& got) {
    got = 0;
    while (got < capacity) {
        DWORD n = 0;
        const DWORD wanted = capacity - got < kLargestRead ? capacity - got : kLargestRead;
        if (!ReadFile(fileHandle(handle_), buffer + got, wanted, &n, nullptr)) return GetLastError();
        if (n == 0) break;
        got += n;
    }
    return 0;
}

Identity Input::identity() const { return identityOfHandle(fileHandle(handle_)); }

bool Input::regularSize(std::uint64_t& bytes) const {
    LARGE_INTEGER size{};
    if (GetFileType(fileHandle(handle_)) != FILE_TYPE_DISK || !GetFileSizeEx(fileHandle(handle_), &size)) return false;
    bytes = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

bool Input::isStream() const {
    const DWORD type = GetFileType(fileHandle(handle_));
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

Output::~Output() {
    if (handle_ != -1) CloseHandle(fileHandle(handle_));
}

bool Output::create(const std::string& path, bool exclusive) {
    const HANDLE file = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

bool Output::append(const std::string& path) {
    // Written at its end under a lock (appendWhole), which may cut a failed write back off.
    const HANDLE file = CreateFileW(nativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

std::uint64_t Output::size() const {
    LARGE_INTEGER length{};
    return GetFileSizeEx(fileHandle(handle_), &length) ? static_cast<std::uint64_t>(length.QuadPart) : 0;
}

bool Output::write(const void* bytes, std::size_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        DWORD done = 0;
        const DWORD chunk = n < kLargestRead ? static_cast<DWORD>(n) : kLargestRead;
        if (!WriteFile(fileHandle(handle_), at, chunk, &done, nullptr) || done == 0) return false;
        at += done;
        n -= done;
    }
    return true;
}

bool Output::flush() { return FlushFileBuffers(fileHandle(handle_)) != 0; }

bool Output::readStart(std::string& bytes, std::size_t most) const {
    bytes.assign(most, '\0');
    std::size_t got = 0;
    while (got < most) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(got);
        DWORD n = 0;
        if (!ReadFile(fileHandle(handle_), &bytes[got], static_cast<DWORD>(most - got), &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return false;
        }
        if (n == 0) break;
        got += n;
    }
    bytes.resize(got);
    return true;
}

bool Output::appendWhole(const std::string& text, const std::string& firstIfEmpty) {
    const HANDLE file = fileHandle(handle_);
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return false;
    LARGE_INTEGER before{};
    const LARGE_INTEGER none{};
    bool written = GetFileSizeEx(file, &before) != 0;
    char last = '\n';
    if (written && before.QuadPart > 0) {
        OVERLAPPED at{};
        const std::uint64_t lastByte = static_cast<std::uint64_t>(before.QuadPart) - 1;
        at.Offset = static_cast<DWORD>(lastByte);
        at.OffsetHigh = static_cast<DWORD>(lastByte >> kDwordBits);
        DWORD got = 0;
        written = ReadFile(file, &last, 1, &got, &at) && got == 1;
    }
    const std::string start = before.QuadPart == 0 ? firstIfEmpty : last != '\n' ? "\n" : "";
    const std::string bytes = start + text;
    written = written && SetFilePointerEx(file, none, nullptr, FILE_END) && write(bytes.data(), bytes.size()) && flush();
    if (!written) {
        const DWORD error = GetLastError();
        // Cut back to the last whole record; a later one must not be glued onto half of this.
        if (SetFilePointerEx(file, before, nullptr, FILE_BEGIN) && SetEndOfFile(file)) FlushFileBuffers(file);
        SetLastError(error);
    }
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    return written;
}

Identity Output::identity() const { return identityOfHandle(fileHandle(handle_)); }

bool Output::close() {
    const bool closed = CloseHandle(fileHandle(handle_)) != 0;
    handle_ = -1;
    return closed;
}

bool Output::openStream(const std::string&) {
    SetLastError(ERROR_NOT_SUPPORTED);  // no path here names a stream
    return false;
}

PathKind kindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::Folder : PathKind::Regular;
}

std::string finalPath(const std::string& path) { return path; }

bool isFifo(const std::string&) { return false; }

bool Output::existed(std::uint32_t error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

bool Output::noReader(std::uint32_t) { return false; }  // no stream is written here

bool Output::waitWritable() const { return false; }

bool replace(const std::string& from, const std::string& to) {
    return MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove(const std::string& path) { DeleteFileW(nativePath(path).c_str()); }

bool FileLock::take(const std::string& path, bool& held) {
    release();
    held = false;
    // Shared for deleting and renaming, so the lock's owner can still remove or replace it.
    const HANDLE file = CreateFileW(nativePath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        held = GetLastError() == ERROR_LOCK_VIOLATION;
        CloseHandle(file);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return true;
}

void FileLock::release() {
    if (handle_ == -1) return;
    CloseHandle(fileHandle(handle_));  // the lock goes with the handle
    handle_ = -1;
}

// NTFS logs a rename's metadata itself; a folder cannot be flushed as a file is.
bool syncFolder(const std::string&) { return true; }

std::uint32_t linkCount(const std::string& path) {
    const HANDLE file = CreateFileW(nativePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    return known ? static_cast<std::uint32_t>(info.nNumberOfLinks) : 0;
}

std::uint32_t sizeOf(const std::string& path, std::uint64_t& size, bool& regular) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(nativePath(path).c_str(), GetFileExInfoStandard, &data)) return GetLastError();
    size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return 0;
}

}  // namespace system_file
