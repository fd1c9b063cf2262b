// The SHA-256 of bytes in memory, as sha256sum prints it: from the system's own
// library (OpenSSL's libcrypto on Linux, CNG's bcrypt on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Lower-case hex of the bytes' SHA-256, or nothing when the library fails or
// `stopAsked`, looked at between chunks, says to stop.
std::optional<std::string> sha256Of(const std::uint8_t* bytes, std::size_t length,
                                    const std::function<bool()>& stopAsked = {});
