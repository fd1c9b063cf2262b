// The SPI NOR command codes and status bits the engine uses.
#pragma once

#include <cstdint>

namespace flash {

constexpr std::uint8_t kReadIdentification = 0x9F;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatusRegister = 0x05;
constexpr std::uint8_t kWriteStatusRegister = 0x01;
constexpr std::uint8_t kReadData = 0x03;
constexpr std::uint8_t kSectorErase = 0xD8;
constexpr std::uint8_t kChipErase = 0xC7;
// Serial Flash Discoverable Parameters: three address bytes on every part, then a dummy byte.
constexpr std::uint8_t kReadSfdp = 0x5A;
constexpr int kSfdpAddressBytes = 3;
constexpr std::uint8_t kPageProgram = 0x02;
// Clears the program and erase error flags of parts that keep them in the status
// register (Infineon's): until then such a part stays busy.
constexpr std::uint8_t kClearStatusErrors = 0x30;

constexpr std::uint8_t kBusyBit = 0x01;
constexpr std::uint8_t kWritableStatusBits = 0xFC;  // WIP and WEL, bits 0 and 1, only report
constexpr std::uint8_t kStatusRegisterLocked = 0x80;  // SRWD
constexpr std::uint8_t kProgramErrorBit = 0x40;  // P_ERR, on parts that have it
constexpr std::uint8_t kErasedByte = 0xFF;
// What a read sees where no flash drives the data line: it floats high. A flash at
// rest never shows busy with every protection bit set.
constexpr std::uint8_t kNoFlashAnswer = 0xFF;

}  // namespace flash
