// A change to a flash's status registers that keeps every bit it does not mean: the
// block protection (set over the whole flash, or lifted) or the quad enable bit. What
// is written comes from the registers as read; a part that loses its second register
// to a one-byte status write (Infineon's quad bit) gets it in the same write, as read.
#pragma once

#include <cstdint>
#include <optional>

#include "d2xx/ftd2xx_api.h"
#include "engine/flash_part.h"
#include "engine/flash_parts.h"

enum class RegisterChange { Protect, Unprotect, QuadOn, QuadOff };

struct RegisterWrite {
    std::uint8_t status = 0;  // as read before
    std::uint8_t second = 0;  // the second register as read before; 0 on a part without one
    std::uint8_t wanted = 0;  // the status written
    std::optional<std::uint8_t> wantedSecond;  // the second register written with it
    std::uint8_t after = 0;                    // the status read back
    std::uint8_t secondAfter = 0;              // the second register read back
};

// Whether the part's x4 read answers with these registers: with its quad enable bit
// set, or always on a part without one (Micron's).
bool quadEnabled(const FlashPartInfo& part, std::uint8_t status, std::uint8_t second);

// The part's second register, where it has one (0 otherwise).
FT_STATUS readSecond(FlashPart& flash, const FlashPartInfo& part, std::uint8_t& second);

// What the change writes, from the registers as read.
RegisterWrite plannedWrite(const FlashPartInfo& part, RegisterChange change, std::uint8_t status,
                           std::uint8_t second);

// Write enable, the status write, the wait, both registers read back into `write`.
FT_STATUS writeAndReadBack(FlashPart& flash, const FlashPartInfo& part, RegisterWrite& write);

// Whether the status read back is what was written and, for a quad change, the
// bit reads as meant.
bool tookEffect(const FlashPartInfo& part, RegisterChange change, const RegisterWrite& write);
