#include "engine/boot_safe_order.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint8_t kSyncWord[] = {0xAA, 0x99, 0x55, 0x66};

}  // namespace

BootSafeOrder::BootSafeOrder(const std::vector<Bitstream>& streams, std::uint32_t sectorSize) : sectorSize(sectorSize) {
    for (const Bitstream& stream : streams) syncWords.push_back(stream.syncAt);
}

bool BootSafeOrder::holdsSyncWord(std::uint32_t sector) const {
    return std::any_of(syncWords.begin(), syncWords.end(),
                       [&](std::uint32_t at) { return at / sectorSize * sectorSize == sector; });
}

std::vector<std::uint32_t> BootSafeOrder::order(const std::vector<std::uint32_t>& sectors) const {
    std::vector<std::uint32_t> ordered = sectors;
    std::stable_partition(ordered.begin(), ordered.end(), [this](std::uint32_t sector) { return holdsSyncWord(sector); });
    return ordered;
}

std::vector<std::uint32_t> BootSafeOrder::syncWordsIn(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> found;
    for (auto at = bytes.begin();;) {
        at = std::search(at, bytes.end(), std::begin(kSyncWord), std::end(kSyncWord));
        if (at == bytes.end()) return found;
        found.push_back(static_cast<std::uint32_t>(at - bytes.begin()));
        ++at;
    }
}

std::vector<std::uint32_t> BootSafeOrder::syncWordsLastFirst() const { return {syncWords.rbegin(), syncWords.rend()}; }

void BootSafeOrder::erase(std::vector<std::uint8_t>& bytes) const {
    for (const std::uint32_t at : syncWords) std::fill_n(bytes.begin() + at, kSyncWordBytes, kErased);
}

void BootSafeOrder::restore(std::vector<std::uint8_t>& bytes, const std::uint8_t* image) const {
    for (const std::uint32_t at : syncWords) std::copy_n(image + at, kSyncWordBytes, bytes.begin() + at);
}
