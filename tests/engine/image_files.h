// Image files as a design flow writes them, made from a known payload: a Xilinx
// bitstream with its header, and Intel HEX with extended address records.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace image_files {

using Bytes = std::vector<std::uint8_t>;

// A 7-series configuration stream laid out as Vivado writes one for a master SPI
// flash: the bus-width pattern and sync word, BSPI and BSPI_READ for a wider or
// 32-bit read, TIMER, WBSTAR and IPROG (or a NULL command) for a multiboot jump,
// IDCODE, CTL0, the configuration data (`data`, padded to whole words, or
// `frameWords` words of `fill`) and the end: START and DESYNC. `cut` leaves
// everything after the configuration data out.
struct Design {
    std::uint32_t idcode = 0x03651093;  // XC7K325T
    int width = 1;
    bool addresses32 = false;
    std::optional<std::uint32_t> jumpTo;  // a golden image's jump to a multiboot image
    bool endsAtJump = false;              // a golden header alone: nothing after its IPROG
    std::optional<std::uint32_t> bspi;    // BSPI as written, whatever `width` says
    std::optional<std::uint32_t> bspiAgain;  // a second BSPI and BSPI_READ after the first
    bool watchdog = false;                // TIMER watches configuration
    bool fallback = false;                // CTL0 leaves fallback on, as multiboot flows do
    Bytes data;
    std::size_t frameWords = 1000;
    int dataWrites = 1;  // the configuration data in this many FDRI writes, as compressed streams have
    std::uint32_t fill = 0x5A5A5A5A;
    bool cut = false;
    bool endsAtStart = false;  // nothing after START: no DESYNC
};

// A golden image as a multiboot flow writes one: it jumps to `target` at once, its
// watchdog set and fallback on, so a failed jump brings the FPGA back to it.
inline Design goldenJumpingTo(std::uint32_t target) {
    Design golden;
    golden.jumpTo = target;
    golden.watchdog = true;
    golden.fallback = true;
    return golden;
}

inline void putWord(Bytes& bytes, std::uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(word >> shift));
}

inline Bytes configurationStream(const Design& design) {
    constexpr std::uint32_t kNop = 0x20000000;
    const auto write = [](Bytes& b, std::uint32_t reg, std::uint32_t value) {
        putWord(b, 0x30000001 | reg << 13);
        putWord(b, value);
    };
    enum : std::uint32_t { kCrc = 0x00, kFar = 0x01, kFdri = 0x02, kCmd = 0x04, kCtl0 = 0x05, kMask = 0x06,
                           kCor0 = 0x09, kIdcode = 0x0C, kCor1 = 0x0E, kWbstar = 0x10, kTimer = 0x11,
                           kCtl1 = 0x18, kBspi = 0x1F };
    Bytes b(design.addresses32 ? 72 * 4 : 8 * 4, 0xFF);
    for (std::uint32_t w : {0x000000BBu, 0x11220044u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xAA995566u, kNop}) putWord(b, w);
    if (design.width > 1 || design.addresses32 || design.bspi) {
        const std::uint32_t opcode = design.width == 4 ? 0x6B : design.width == 2 ? 0x3B : 0x0B;
        const std::uint32_t lines = design.width == 4 ? 2 : design.width == 2 ? 1 : 0;
        write(b, kBspi, design.bspi.value_or(lines << 8 | (design.addresses32 ? opcode + 1 : opcode)));
        write(b, kCmd, 0x12);  // BSPI_READ
        putWord(b, kNop);
    }
    if (design.bspiAgain) {
        write(b, kBspi, *design.bspiAgain);
        write(b, kCmd, 0x12);
        putWord(b, kNop);
    }
    write(b, kTimer, design.watchdog ? 0x40050000 : 0);
    write(b, kWbstar, design.jumpTo.value_or(0));
    write(b, kCmd, design.jumpTo ? 0x0F : 0x00);  // IPROG, or NULL
    putWord(b, kNop);
    if (design.endsAtJump) return b;
    write(b, kCmd, 0x07);  // RCRC
    write(b, kCor0, 0x02003FE5);
    write(b, kCor1, 0);
    write(b, kIdcode, design.idcode);
    write(b, kCmd, 0x09);  // SWITCH
    write(b, kMask, 0x401);
    write(b, kCtl0, design.fallback ? 0x101 : 0x501);
    write(b, kCtl1, 0);
    write(b, kFar, 0);
    write(b, kCmd, 0x01);  // WCFG
    Bytes data = design.data;
    if (data.empty()) {
        for (std::size_t i = 0; i < design.frameWords; ++i) putWord(data, design.fill);
    }
    data.resize((data.size() + 3) / 4 * 4, 0x00);
    const std::size_t words = data.size() / 4;
    for (int write = 0; write < design.dataWrites; ++write) {
        const std::size_t first = words * write / design.dataWrites;
        const std::size_t last = words * (write + 1) / design.dataWrites;
        putWord(b, 0x30000000 | kFdri << 13);
        putWord(b, 0x50000000 | static_cast<std::uint32_t>(last - first));
        b.insert(b.end(), data.begin() + first * 4, data.begin() + last * 4);
    }
    if (design.cut) return b;
    write(b, kCrc, 0x12345678);  // not checked
    for (std::uint32_t command : {0x0Au, 0x03u, 0x05u}) {  // GRESTORE, LFRM, START
        write(b, kCmd, command);
        putWord(b, kNop);
    }
    if (design.endsAtStart) return b;
    write(b, kCmd, 0x0D);  // DESYNC
    for (int i = 0; i < 16; ++i) putWord(b, kNop);
    return b;
}

// The lead-in a 7-series stream starts with (dummy words, the bus-width pattern, dummy
// words, the sync word), then `payload` as it stands: a stream's layout alone.
inline Bytes syncedData(const Bytes& payload) {
    Bytes data(32, 0xFF);
    for (std::uint32_t word : {0x000000BBu, 0x11220044u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xAA995566u}) putWord(data, word);
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
}

// A Vivado-style stream for the XC7K325T whose configuration data is `payload`.
inline Bytes configurationData(const Bytes& payload) {
    Design design;
    design.data = payload;
    return configurationStream(design);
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
