// The image files an FPGA design flow writes: a raw binary, a Xilinx bitstream
// (.bit: a header, then the configuration data) and Intel HEX (.mcs/.hex). Each
// reader takes any bytes and either yields the bytes for the flash or says in one
// line why it refuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum class ImageFormat { Raw, Bitstream, IntelHex };

struct ImageInfo {
    ImageFormat format = ImageFormat::Raw;
    // From a bitstream's header, printable characters only.
    std::string design;
    std::string part;
    std::string date;
    std::string time;
    // Where the data goes in the flash: an Intel HEX file says so, the others start at 0.
    std::uint32_t address = 0;
    std::uint32_t length = 0;  // bytes for the flash
    // Intel HEX: the stretches (offset from the image's start, length) the file does
    // not place; they read as 0xFF in the image.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gaps;
    // Whether the file places any byte in [from, to) of the image.
    bool placesDataIn(std::uint32_t from, std::uint32_t to) const;
    // Whether it places every byte of [from, to).
    bool placesAll(std::uint32_t from, std::uint32_t to) const;
    // The parts of the gaps that lie in blocks of `blockSize` (counted from the image's
    // start) where the file places data: what erasing those blocks would lose.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> gapsInBlocksWithData(std::uint32_t blockSize) const;
    // Their bytes in all: what a run keeps of the gaps.
    std::uint32_t keptGapBytes(std::uint32_t blockSize) const;
};

// The format a file's content shows, whatever its name.
ImageFormat recogniseImage(const std::uint8_t* bytes, std::size_t length);

// The format a file's name promises: .bit a bitstream, .mcs and .hex Intel HEX (in
// any case), anything else raw. The name as bytes; only its extension counts.
ImageFormat formatByName(const std::string& name);

// What content that is not the promised format looks like, for the refusal:
// "a Xilinx bitstream", "text beginning with ';'", "binary data beginning with 0x00"...
std::string describeContent(const std::uint8_t* bytes, std::size_t length);

// Text saved as UTF-16 with a byte order mark (as Windows PowerShell writes it),
// narrowed to the ASCII it holds: true and `text` filled when the bytes are such
// text; false when they are not UTF-16, or hold a character outside ASCII.
bool narrowUtf16(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint8_t>& text);

// A bitstream: on success the configuration data is bytes[dataOffset, dataOffset +
// info.length). On refusal, false and one line in error.
bool readBitstream(const std::uint8_t* bytes, std::size_t length, ImageInfo& info, std::size_t& dataOffset,
                   std::string& error);

// Intel HEX: on success data holds the bytes from the lowest address written up to
// the highest, gaps 0xFF (erased), starting at info.address. On refusal, false and
// one line in error, naming the line of the file at fault.
bool readIntelHex(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint8_t>& data, ImageInfo& info,
                  std::string& error);

// Whether a bitstream header's part is a Kintex-7 ("7k325tffg900", "xc7k160t...").
bool isKintex7Part(const std::string& part);

// "Xilinx bitstream", "Intel HEX", "raw binary".
const char* formatName(ImageFormat format);
