// Image files as a design flow writes them, made from a known payload: a Xilinx
// bitstream with its header, and Intel HEX with extended address records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace image_files {

using Bytes = std::vector<std::uint8_t>;

// Configuration data as a 7-series bitstream starts: dummy words, the bus-width
// pattern, dummy words, the sync word; then the payload.
inline Bytes configurationData(const Bytes& payload) {
    Bytes data(32, 0xFF);
    for (std::uint8_t b : {0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66}) {
        data.push_back(b);
    }
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
}

inline void putField(Bytes& file, char key, const std::string& text) {
    const std::size_t length = text.size() + 1;  // with its NUL
    file.push_back(static_cast<std::uint8_t>(key));
    file.push_back(static_cast<std::uint8_t>(length >> 8));
    file.push_back(static_cast<std::uint8_t>(length));
    file.insert(file.end(), text.begin(), text.end());
    file.push_back(0);
}

struct Header {
    std::string design = "top;UserID=0XFFFFFFFF;Version=2022.2";
    std::string part = "7k325tffg900";
    std::string date = "2026/12/01";
    std::string time = "10:31:07";
};

inline Bytes bitstream(const Bytes& data, const Header& header = Header()) {
    Bytes file = {0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    // The design field's key is the content of the 1-byte field before it.
    file.push_back('a');
    const std::size_t designLength = header.design.size() + 1;
    file.push_back(static_cast<std::uint8_t>(designLength >> 8));
    file.push_back(static_cast<std::uint8_t>(designLength));
    file.insert(file.end(), header.design.begin(), header.design.end());
    file.push_back(0);
    putField(file, 'b', header.part);
    putField(file, 'c', header.date);
    putField(file, 'd', header.time);
    file.push_back('e');
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(data.size() >> shift));
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

inline std::string record(std::uint8_t type, std::uint16_t address, const std::uint8_t* data, std::size_t count) {
    char text[16];
    std::uint8_t sum = static_cast<std::uint8_t>(count + (address >> 8) + address + type);
    std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(count), address, type);
    std::string line = text;
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", data[i]);
        line += text;
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    std::snprintf(text, sizeof text, "%02X\r\n", static_cast<std::uint8_t>(-sum));
    return line + text;
}

// Pieces of data at flash addresses, 16 bytes a record, an extended linear address
// record wherever the upper half of the address changes.
inline std::string intelHex(const std::vector<std::pair<std::uint32_t, Bytes>>& pieces) {
    constexpr std::size_t kPerRecord = 16;
    std::string text;
    long upper = -1;
    for (const auto& [address, bytes] : pieces) {
        for (std::size_t at = 0; at < bytes.size();) {
            const std::uint32_t where = address + static_cast<std::uint32_t>(at);
            if (static_cast<long>(where >> 16) != upper) {
                upper = where >> 16;
                const std::uint8_t high[] = {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)};
                text += record(0x04, 0, high, 2);
            }
            // A record stays inside its 64 KiB segment.
            const std::size_t count =
                std::min({kPerRecord, bytes.size() - at, std::size_t{0x10000 - (where & 0xFFFF)}});
            text += record(0x00, static_cast<std::uint16_t>(where), bytes.data() + at, count);
            at += count;
        }
    }
    return text + record(0x01, 0, nullptr, 0);
}

inline Bytes asBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace image_files
