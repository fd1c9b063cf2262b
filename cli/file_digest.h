// The SHA-256 of a file, as sha256sum prints it: from the system's own library
// (OpenSSL's libcrypto on Linux, CNG's bcrypt on Windows).
#pragma once

#include <optional>
#include <string>

// Lower-case hex of the file's SHA-256, or nothing when the file cannot be read whole.
std::optional<std::string> sha256OfFile(const std::string& path);
