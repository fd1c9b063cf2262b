#include "sim/stats.h"

#include <cstdio>
#include <fstream>
#include <iostream>

namespace vornasim {

std::string statsJson(const ChannelStats& stats) {
    char head[256];
    std::snprintf(head, sizeof head,
                  "{\"index\": %zu, \"virtual_seconds\": %.9f, \"usb_transactions\": %llu, "
                  "\"bytes_to_device\": %llu, \"bytes_from_device\": %llu, \"spi_commands\": {",
                  stats.index, stats.virtualSeconds, static_cast<unsigned long long>(stats.port.usbTransactions),
                  static_cast<unsigned long long>(stats.port.bytesToDevice),
                  static_cast<unsigned long long>(stats.port.bytesFromDevice));
    std::string json = head;
    const char* separator = "";
    for (std::size_t opcode = 0; opcode < stats.flash.commands.size(); ++opcode) {
        if (stats.flash.commands[opcode] == 0) continue;
        char item[48];
        std::snprintf(item, sizeof item, "%s\"0x%02zx\": %llu", separator, opcode,
                      static_cast<unsigned long long>(stats.flash.commands[opcode]));
        json += item;
        separator = ", ";
    }
    json += "}, \"busy_polls\": " + std::to_string(stats.flash.busyPolls) + "}";
    return json;
}

void appendLine(const std::string& path, const std::string& line) {
    std::ofstream file(path, std::ios::app);
    file << line << '\n';
    if (!file) std::cerr << "vornaflash emulator: cannot append to " << path << "\n";
}

}  // namespace vornasim
