// What a status says. Every operation of the binding and the engine returns one
// 32-bit status: 0 for success, else a code whose range tells whose code it is.
//
//   1 .. 999            a D2XX status, as the library returned it; a transfer that
//                       moved fewer bytes than asked gives FT_OTHER_ERROR
//   1000 .. 1999        an outcome of this tool's own (no image, verify mismatch, ...)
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

// The tool's own outcomes.
constexpr std::uint32_t kStatusNoImage = 1000;
constexpr std::uint32_t kStatusVerifyMismatch = 1001;
constexpr std::uint32_t kStatusNoImageBuffer = 1002;
constexpr std::uint32_t kStatusStopped = 1003;
constexpr std::uint32_t kStatusProtected = 1004;
constexpr std::uint32_t kStatusBadImage = 1005;      // a bitstream or HEX file the readers refuse
constexpr std::uint32_t kStatusNoAnswer = 1006;      // the flash's status reads 0xff: nothing answers
constexpr std::uint32_t kStatusStillBusy = 1007;     // the flash stayed busy past the time limit
constexpr std::uint32_t kStatusTimedOut = 1008;      // an answer did not come in time
constexpr std::uint32_t kStatusUnknownPart = 1009;   // the flash's ID is not in the part table
constexpr std::uint32_t kStatusFlashError = 1010;    // the flash flagged its program or erase as failed
constexpr std::uint32_t kStatusImageTooLarge = 1011; // the image does not fit into the module's flash
constexpr std::uint32_t kStatusJournal = 1012;       // kept bytes could not be saved or written back from a journal
constexpr std::uint32_t kStatusPartDiffers = 1013;   // a part was forced on a flash the table knows as another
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

// The status in words: "FT_IO_ERROR", the system's text with its number, or the
// tool's own words.
wxString describeStatus(std::uint32_t status);
