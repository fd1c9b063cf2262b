// What a status says. Every operation of the binding and the engine returns one
// 32-bit status: 0 for success, else a code whose range tells whose code it is.
//
//   1 .. 999            a D2XX status, as the library returned it; a transfer that
//                       moved fewer bytes than asked gives FT_OTHER_ERROR
//   1000 .. 1999        the binding's own few (below), and its owner's outcomes
//                       (the engine's: engine/outcomes.h)
//   kSystemError | n    a system error n: errno, or GetLastError on Windows
//
// Statuses are never combined: a sequence of steps keeps the first failure.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "d2xx/ftd2xx_api.h"

enum class StatusKind { Success, D2xx, Tool, System };

constexpr std::uint32_t kToolStatusFirst = 1000;
constexpr std::uint32_t kToolStatusLast = 1999;
constexpr std::uint32_t kSystemError = 0x80000000u;

// The binding's own: an answer that did not come in time, a library that could not be used.
constexpr std::uint32_t kStatusTimedOut = 1008;
// Windows' numbers for these two, kept on every platform so callers see the same.
constexpr std::uint32_t kStatusEntryNotResolved = 1114;  // ERROR_DLL_INIT_FAILED
constexpr std::uint32_t kStatusLibraryNotFound = 1157;   // ERROR_DLL_NOT_FOUND

constexpr StatusKind statusKind(std::uint32_t status) {
    if (status == 0) return StatusKind::Success;
    if ((status & kSystemError) != 0) return StatusKind::System;
    if (status >= kToolStatusFirst && status <= kToolStatusLast) return StatusKind::Tool;
    return StatusKind::D2xx;
}

// A system error code as a status, and back; error 0 stays success.
constexpr std::uint32_t systemStatus(std::uint32_t error) { return error == 0 ? 0 : (error | kSystemError); }
constexpr std::uint32_t systemErrorOf(std::uint32_t status) { return status & ~kSystemError; }

// The status in words: "FT_IO_ERROR", the system's text with its number, the
// binding's own words, or "tool status N" for an owner's outcome.
wxString describeStatus(std::uint32_t status);
