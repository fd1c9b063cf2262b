#include "sim/stats.h"

#include <algorithm>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace vornasim {

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

std::string opcodeKey(std::size_t opcode) {
    static const char kDigits[] = "0123456789abcdef";
    return std::string("\"0x") + kDigits[opcode >> 4] + kDigits[opcode & 0x0F] + "\"";
}

std::size_t pagesSentAgain(const FlashCounters& counters) {
    return static_cast<std::size_t>(std::count_if(counters.sendsOfPage.begin(), counters.sendsOfPage.end(),
                                                  [](std::uint8_t sends) { return sends > 1; }));
}

}  // namespace

std::string statsJson(const ChannelStats& stats) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.9f", stats.virtualSeconds);
    std::string json = "{\"index\": " + number(stats.index) + ", \"virtual_seconds\": " + seconds +
                       ", \"usb_transactions\": " + number(stats.port.usbTransactions) +
                       ", \"bytes_to_device\": " + number(stats.port.bytesToDevice) +
                       ", \"bytes_from_device\": " + number(stats.port.bytesFromDevice) + ", \"spi_commands\": {";
    const char* separator = "";
    for (std::size_t opcode = 0; opcode < stats.flash.commands.size(); ++opcode) {
        if (stats.flash.commands[opcode] == 0) continue;
        json += separator + opcodeKey(opcode) + ": " + number(stats.flash.commands[opcode]);
        separator = ", ";
    }
    char busy[32];
    std::snprintf(busy, sizeof busy, "%.9f", static_cast<double>(stats.flash.busyTime) / kPicosPerSecond);
    json += "}, \"busy_polls\": " + number(stats.flash.busyPolls) + ", \"busy_seconds\": " + busy +
           ", \"page_programs_ignored\": " + number(stats.flash.programsIgnored) +
           ", \"pages_sent_again\": " + number(pagesSentAgain(stats.flash)) +
           ", \"most_sends_of_a_page\": " + number(stats.flash.mostSendsOfAPage);
    if (stats.flash.powerCutDuring != nullptr) {
        char done[32];
        std::snprintf(done, sizeof done, "%.6f", stats.flash.powerCutDone);
        json += std::string(", \"power_cut\": {\"during\": \"") + stats.flash.powerCutDuring + "\", \"done\": " + done + "}";
    }
    return json + "}";
}

void appendLine(const std::string& path, const std::string& line) {
    std::ofstream file(path, std::ios::app);
    file << line << '\n';
    if (!file) std::cerr << "vornaflash emulator: cannot append to " << path << "\n";
}

}  // namespace vornasim
