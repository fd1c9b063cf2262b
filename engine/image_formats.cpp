// Readers for the image files a design flow writes.
#include "engine/image_formats.h"

#include "engine/bitstream.h"
#include "engine/flash_codes.h"
#include "engine/flash_parts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// A bitstream begins with a 9-byte field of fixed content, then the one-byte key
// field "a" of the design name.
constexpr std::uint8_t kBitstreamStart[] = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0,
                                            0x0F, 0xF0, 0x00, 0x00, 0x01};
// Enough of it to tell a bitstream cut short from a raw file.
constexpr std::size_t kBitstreamSignature = 4;
constexpr std::uint8_t kDataKey = 'e';
// Before the sync word: dummy words and the bus-width detection pattern, at most
// kMostWordsBeforeSync of them.
constexpr std::uint32_t kSyncWord = 0xAA995566;
constexpr std::uint32_t kDummyWord = 0xFFFFFFFF;
constexpr std::uint32_t kBusWidthWords[] = {0x000000BB, 0x11220044};

constexpr std::uint32_t kHexAddressLimit = kLargestFlashSize;
constexpr std::size_t kRecordOverhead = 5;  // length, address (2), type, checksum
constexpr std::uint32_t kSegmentSize = 0x10000;  // what a record's 16-bit address reaches
// Text editors on Windows may start a file with the UTF-8 byte order mark.
constexpr std::uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

enum RecordType : std::uint8_t {
    kData = 0x00,
    kEndOfFile = 0x01,
    kExtendedSegmentAddress = 0x02,
    kStartSegmentAddress = 0x03,
    kExtendedLinearAddress = 0x04,
    kStartLinearAddress = 0x05,
};

std::uint32_t bigEndian(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// Header text as the log may show it: no control characters or escapes from a file.
std::string printable(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (bytes[i] == 0 && i + 1 == count) break;  // the terminating NUL
        text.push_back(bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?');
    }
    return text;
}

bool startsWithSyncWord(const std::uint8_t* data, std::size_t length) {
    for (std::size_t word = 0; word <= kMostWordsBeforeSync && (word + 1) * 4 <= length; ++word) {
        const std::uint32_t value = bigEndian(data + word * 4, 4);
        if (value == kSyncWord) return true;
        const bool preamble = value == kDummyWord || std::find(std::begin(kBusWidthWords),
                                                               std::end(kBusWidthWords), value) !=
                                                         std::end(kBusWidthWords);
        if (!preamble) return false;
    }
    return false;
}

int hexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string lineError(std::size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", value);
    return text;
}

// One Intel HEX file being read: its data records, placed and checked at the end.
class HexImage {
public:
    // One record's bytes (length, address, type, data, checksum), checked.
    bool take(const std::vector<std::uint8_t>& record, std::size_t line, std::string& error);
    bool ended() const { return endSeen; }
    bool finish(std::vector<std::uint8_t>& data, ImageInfo& info, std::string& error);

private:
    struct Piece {
        std::uint32_t address;
        std::uint32_t count;
        std::size_t at;  // in payload
        std::size_t line;
    };

    bool store(std::uint32_t address, const std::uint8_t* data, std::size_t count, std::size_t line,
               std::string& error);

    std::vector<Piece> pieces;
    std::vector<std::uint8_t> payload;
    std::uint32_t base = 0;
    bool endSeen = false;
};

bool HexImage::take(const std::vector<std::uint8_t>& record, std::size_t line, std::string& error) {
    if (record.size() < kRecordOverhead) {
        error = lineError(line, "the record is too short");
        return false;
    }
    const std::size_t count = record[0];
    if (record.size() != count + kRecordOverhead) {
        error = lineError(line, "the record's length byte says " + std::to_string(count) + " data bytes, it holds " +
                                    std::to_string(record.size() - kRecordOverhead));
        return false;
    }
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : record) sum = static_cast<std::uint8_t>(sum + byte);
    if (sum != 0) {
        error = lineError(line, "bad checksum");
        return false;
    }
    const std::uint32_t offset = bigEndian(record.data() + 1, 2);
    const std::uint8_t type = record[3];
    const std::uint8_t* data = record.data() + 4;
    const auto needs = [&](std::size_t wanted) {
        if (count == wanted) return true;
        error = lineError(line, "a record of type " + std::to_string(type) + " holds " + std::to_string(wanted) +
                                    " data bytes, not " + std::to_string(count));
        return false;
    };
    switch (type) {
        case kData:
            // The standard wraps such a record inside its segment; no tool writes one.
            if (offset + count > kSegmentSize) {
                error = lineError(line, "the record runs past the end of its 64 KiB segment");
                return false;
            }
            return store(base + offset, data, count, line, error);
        case kEndOfFile: endSeen = true; return needs(0);
        case kExtendedSegmentAddress:
            if (!needs(2)) return false;
            base = bigEndian(data, 2) << 4;
            return true;
        case kExtendedLinearAddress:
            if (!needs(2)) return false;
            base = bigEndian(data, 2) << 16;
            return true;
        // Where a processor would start; nothing for a flash.
        case kStartSegmentAddress:
        case kStartLinearAddress: return needs(4);
        default:
            error = lineError(line, "record type " + std::to_string(type) + " is not an Intel HEX record");
            return false;
    }
}

bool HexImage::store(std::uint32_t address, const std::uint8_t* data, std::size_t count, std::size_t line,
                     std::string& error) {
    if (std::uint64_t{address} + count > kHexAddressLimit) {
        error = lineError(line, "data at " + hex(address) + " lies past 32 MiB, the largest flash a module carries");
        return false;
    }
    if (count == 0) return true;
    pieces.push_back({address, static_cast<std::uint32_t>(count), payload.size(), line});
    payload.insert(payload.end(), data, data + count);
    return true;
}

bool HexImage::finish(std::vector<std::uint8_t>& data, ImageInfo& info, std::string& error) {
    if (pieces.empty()) {
        error = "the file holds no data records";
        return false;
    }
    // Files list their records in address order; others are put in it here.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.address < b.address; });
    std::uint32_t end = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const Piece& before = pieces[i - 1];
        if (pieces[i].address < before.address + before.count) {
            error = lineError(std::max(before.line, pieces[i].line),
                              "address " + hex(pieces[i].address) + " is written twice");
            return false;
        }
    }
    for (const Piece& piece : pieces) end = std::max(end, piece.address + piece.count);
    const std::uint32_t lowest = pieces.front().address;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::uint32_t gapStart = pieces[i - 1].address + pieces[i - 1].count;
        if (pieces[i].address > gapStart) info.gaps.emplace_back(gapStart - lowest, pieces[i].address - gapStart);
    }
    data.assign(end - lowest, flash::kErasedByte);
    for (const Piece& piece : pieces) {
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(piece.at), piece.count,
                    data.begin() + (piece.address - lowest));
    }
    info.address = lowest;
    info.length = end - lowest;
    return true;
}

bool isBlank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the text of a HEX file starts: after a byte order mark.
std::size_t textStart(const std::uint8_t* bytes, std::size_t length) {
    const bool marked = length >= sizeof kByteOrderMark && std::memcmp(bytes, kByteOrderMark, sizeof kByteOrderMark) == 0;
    return marked ? sizeof kByteOrderMark : 0;
}

}  // namespace

ImageFormat recogniseImage(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t compared = std::min(length, sizeof kBitstreamStart);
    if (compared >= kBitstreamSignature && std::memcmp(bytes, kBitstreamStart, compared) == 0) {
        return ImageFormat::Bitstream;
    }
    // A record mark and a hex digit, after blank lines: text no raw image begins with.
    std::size_t at = textStart(bytes, length);
    while (at < length && isBlank(bytes[at])) ++at;
    if (at + 1 < length && bytes[at] == ':' && hexDigit(bytes[at + 1]) >= 0) return ImageFormat::IntelHex;
    return ImageFormat::Raw;
}

bool readBitstream(const std::uint8_t* bytes, std::size_t length, ImageInfo& info, std::size_t& dataOffset,
                   std::string& error) {
    info = ImageInfo();
    info.format = ImageFormat::Bitstream;
    const auto cutShort = [&] {
        error = "the bitstream header is cut short";
        return false;
    };
    if (length < sizeof kBitstreamStart || std::memcmp(bytes, kBitstreamStart, sizeof kBitstreamStart) != 0) {
        return cutShort();
    }
    std::size_t at = sizeof kBitstreamStart;
    // Keyed fields: a design, b part, c date, d time, each with a 2-byte length;
    // e the data, with a 4-byte length.
    while (true) {
        if (at >= length) return cutShort();
        const std::uint8_t key = bytes[at++];
        const std::size_t lengthBytes = key == kDataKey ? 4 : 2;
        if (key < 'a' || key > kDataKey) {
            error = "the bitstream header holds an unknown field at byte " + std::to_string(at - 1);
            return false;
        }
        if (length - at < lengthBytes) return cutShort();
        const std::uint32_t fieldLength = bigEndian(bytes + at, lengthBytes);
        at += lengthBytes;
        if (fieldLength > length - at) {
            error = key == kDataKey ? "the bitstream's data length (" + std::to_string(fieldLength) +
                                          " bytes) runs past the end of the file"
                                    : "a bitstream header field runs past the end of the file";
            return false;
        }
        switch (key) {
            case 'a': info.design = printable(bytes + at, fieldLength); break;
            case 'b': info.part = printable(bytes + at, fieldLength); break;
            case 'c': info.date = printable(bytes + at, fieldLength); break;
            case 'd': info.time = printable(bytes + at, fieldLength); break;
            default: break;
        }
        if (key == kDataKey) {
            info.length = fieldLength;
            dataOffset = at;
            break;
        }
        at += fieldLength;
    }
    if (dataOffset + info.length != length) {
        error = std::to_string(length - dataOffset - info.length) +
                " bytes follow the bitstream's data: the file is not one bitstream";
        return false;
    }
    if (!startsWithSyncWord(bytes + dataOffset, info.length)) {
        error = "the bitstream's data does not start with the configuration sync word (AA995566)";
        return false;
    }
    return true;
}

bool readIntelHex(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint8_t>& data, ImageInfo& info,
                  std::string& error) {
    info = ImageInfo();
    info.format = ImageFormat::IntelHex;
    HexImage image;
    std::vector<std::uint8_t> record;
    std::size_t line = 1;
    for (std::size_t at = textStart(bytes, length); at < length;) {
        if (isBlank(bytes[at])) {
            if (bytes[at] == '\n') ++line;
            ++at;
            continue;
        }
        if (image.ended()) {
            error = lineError(line, "a record follows the end-of-file record");
            return false;
        }
        if (bytes[at] != ':') {
            error = lineError(line, "a record must begin with ':'");
            return false;
        }
        record.clear();
        for (++at; at < length && !isBlank(bytes[at]); at += 2) {
            const int high = hexDigit(bytes[at]);
            const int low = at + 1 < length ? hexDigit(bytes[at + 1]) : -1;
            if (high < 0 || low < 0) {
                error = lineError(line, "a record holds pairs of hex digits only");
                return false;
            }
            record.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        if (!image.take(record, line, error)) return false;
    }
    if (!image.ended()) {
        error = "the file ends without an end-of-file record (line " + std::to_string(line) +
                "): it may be cut short";
        return false;
    }
    return image.finish(data, info, error);
}

bool isKintex7Part(const std::string& part) {
    std::string lower;
    for (const char c : part) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower.rfind("7k", 0) == 0 || lower.rfind("xc7k", 0) == 0;
}

ImageFormat formatByName(const std::string& name) {
    const std::size_t slash = name.find_last_of("/\\");
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ImageFormat::Raw;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "bit") return ImageFormat::Bitstream;
    if (extension == "mcs" || extension == "hex") return ImageFormat::IntelHex;
    return ImageFormat::Raw;
}

std::string describeContent(const std::uint8_t* bytes, std::size_t length) {
    const ImageFormat found = recogniseImage(bytes, length);
    if (found == ImageFormat::Bitstream) return "a Xilinx bitstream";
    if (found == ImageFormat::IntelHex) return "Intel HEX";
    std::vector<std::uint8_t> narrowed;
    if (narrowUtf16(bytes, length, narrowed)) return "UTF-16 text that is not Intel HEX";
    if (length == 0) return "nothing";
    if (length >= 2 && bytes[0] == kBitstreamStart[0] && bytes[1] == kBitstreamStart[1]) {
        return "a damaged bitstream header";
    }
    const std::uint8_t first = bytes[0];
    if (first >= ' ' && first < 0x7F) return std::string("text beginning with '") + static_cast<char>(first) + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", first);
    return std::string("binary data beginning with ") + hex;
}

bool narrowUtf16(const std::uint8_t* bytes, std::size_t length, std::vector<std::uint8_t>& text) {
    constexpr std::size_t kUnit = 2;
    constexpr std::uint8_t kAsciiLimit = 0x80;
    if (length < kUnit || length % kUnit != 0) return false;
    const bool little = bytes[0] == 0xFF && bytes[1] == 0xFE;
    const bool big = bytes[0] == 0xFE && bytes[1] == 0xFF;
    if (!little && !big) return false;
    text.clear();
    for (std::size_t at = kUnit; at < length; at += kUnit) {
        const std::uint8_t low = little ? bytes[at] : bytes[at + 1];
        const std::uint8_t high = little ? bytes[at + 1] : bytes[at];
        if (high != 0 || low >= kAsciiLimit) return false;
        text.push_back(low);
    }
    return true;
}

bool ImageInfo::placesDataIn(std::uint32_t from, std::uint32_t to) const {
    to = std::min(to, length);
    if (from >= to) return false;
    // Data lies between any two gaps: a range without data lies within one gap.
    return std::none_of(gaps.begin(), gaps.end(), [&](const auto& gap) {
        return gap.first <= from && to - gap.first <= gap.second;
    });
}

bool ImageInfo::placesAll(std::uint32_t from, std::uint32_t to) const {
    return std::none_of(gaps.begin(), gaps.end(),
                        [&](const auto& gap) { return gap.first < to && from < gap.first + gap.second; });
}

std::uint32_t ImageInfo::keptGapBytes(std::uint32_t blockSize) const {
    std::uint32_t total = 0;
    for (const auto& part : gapsInBlocksWithData(blockSize)) total += part.second;
    return total;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> ImageInfo::gapsInBlocksWithData(std::uint32_t blockSize) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;
    for (const auto& [offset, size] : gaps) {
        for (std::uint32_t from = offset; from < offset + size;) {
            const std::uint32_t block = from / blockSize * blockSize;
            const std::uint32_t to = std::min(offset + size, block + blockSize);
            if (placesDataIn(block, block + blockSize)) parts.emplace_back(from, to - from);
            from = to;
        }
    }
    return parts;
}

const char* formatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::Bitstream: return "Xilinx bitstream";
        case ImageFormat::IntelHex: return "Intel HEX";
        default: return "raw binary";
    }
}
