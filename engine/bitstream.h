// What a 7-series configuration stream asks of the FPGA that reads it from the flash:
// the device its IDCODE names, the read command and bus width BSPI sets (and so
// whether it needs 32-bit addresses and a part's quad path), a multiboot jump
// (WBSTAR then IPROG), and where it ends. Found in an image's bytes by its sync word;
// an image may hold several (a golden image and its update).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The most words a design flow writes before the sync word: with 32-bit addressing,
// 72 dummy words, the two of the bus-width pattern and two more dummy words.
constexpr std::uint32_t kMostWordsBeforeSync = 72 + 4;

// A read the FPGA issues once BSPI_READ takes BSPI's command and bus width.
struct SpiRead {
    std::uint8_t code = 0x0B;
    int width = 1;             // data lines; 0: BSPI's reserved code
    bool addresses32 = false;  // the command takes four address bytes
};

struct Bitstream {
    std::uint32_t start = 0;   // offset of its first byte: the padding before the sync word
    std::uint32_t syncAt = 0;  // offset of the sync word
    std::uint32_t end = 0;     // offset just past the last word the FPGA takes
    std::optional<std::uint32_t> idcode;
    int width = 1;                  // data lines the FPGA reads on after BSPI_READ; 0: BSPI's reserved code
    std::uint8_t readCode = 0x0B;   // the read command it issues then
    bool addresses32 = false;       // that command takes four address bytes
    std::vector<SpiRead> switches;  // every BSPI_READ on the way, in order; the last is the above
    std::optional<std::uint32_t> jumpTo;  // IPROG's target: WBSTAR's start address
    bool watchdog = false;          // TIMER watches configuration (a jump that fails falls back)
    bool complete = false;          // reaches START, then DESYNC
    bool cutOff = false;            // the bytes ended before it did
    std::uint64_t reach = 0;        // cut off inside a packet: where that packet would end
    std::uint64_t resumeAt = 0;     // cut off: where to take the walk up again with more bytes
    std::string problem;            // why the FPGA cannot follow it; empty when it can

    std::uint32_t length() const { return end - start; }
    // Whether any of its reads is on four data lines, which a part's quad path must answer.
    bool readsOnFourLines() const;
};

// Every stream in the bytes, in order: each from its sync word (the dummy words and
// bus-width pattern before it counted in) to DESYNC or the first word the FPGA cannot
// follow; the next one is looked for after it. A sync word with neither dummy words
// nor the pattern before it, as a design flow never writes one, is taken for data.
std::vector<Bitstream> findBitstreams(const std::uint8_t* bytes, std::size_t length);

// The stream the FPGA follows from the sync word at `syncAt`, whatever comes before it.
Bitstream bitstreamAt(const std::uint8_t* bytes, std::size_t length, std::uint32_t syncAt);
// A stream cut off (`cutOff`), taken up again at its `resumeAt`: `bytes` are what
// stands there. Its offsets stay those of its first bytes.
void continueBitstream(Bitstream& head, const std::uint8_t* bytes, std::size_t length);

// Whether a flash answers `code` as a read on `width` data lines (0x03, 0x0B, 0x13 and
// 0x0C on one, 0x3B and 0x3C on two, 0x6B and 0x6C on four).
bool isReadCommand(std::uint8_t code, int width);

// The Kintex-7 an IDCODE names ("XC7K325T"), its revision bits aside; null for
// any other device.
const char* kintex7Named(std::uint32_t idcode);

// "XC7K325T, x4 (0x6b)", ", 32-bit addresses" where it needs them, and for a golden
// image "; jumps to 0x800000": a stream in one line.
std::string describeBitstream(const Bitstream& stream);
