#include "engine/register_change.h"

#include "engine/flash_codes.h"

namespace {

using flash::kWritableStatusBits;

bool changesQuad(RegisterChange change) { return change == RegisterChange::QuadOn || change == RegisterChange::QuadOff; }

std::uint8_t withBit(std::uint8_t value, int bit, bool set) {
    const auto mask = static_cast<std::uint8_t>(1u << bit);
    return static_cast<std::uint8_t>(set ? value | mask : value & ~mask);
}

}  // namespace

bool quadEnabled(const FlashPartInfo& part, std::uint8_t status, std::uint8_t second) {
    return part.quadEnable.in == RegisterBit::In::Nowhere || part.quadEnable.isSet(status, second);
}

FT_STATUS readSecond(FlashPart& flash, const FlashPartInfo& part, std::uint8_t& second) {
    second = 0;
    return flash.readSecondRegister(part.secondRegisterCode(), second);
}

RegisterWrite plannedWrite(const FlashPartInfo& part, RegisterChange change, std::uint8_t status,
                           std::uint8_t second) {
    RegisterWrite write;
    write.status = status;
    write.second = second;
    // The error flags are not written; the protection bits only by a protection change.
    write.wanted = static_cast<std::uint8_t>(status & kWritableStatusBits & ~part.errorBits);
    if (part.statusWriteCarriesSecond) write.wantedSecond = second;
    if (!changesQuad(change)) {
        write.wanted = static_cast<std::uint8_t>(write.wanted & ~part.protectionBits);
        if (change == RegisterChange::Protect) write.wanted = static_cast<std::uint8_t>(write.wanted | part.protectAll);
        // A set complement bit would turn the range meant around: it is a protection
        // bit too, cleared in the same write, the rest of its register as read.
        const RegisterBit complement = part.complementBit();
        if (complement.in == RegisterBit::In::Second && complement.isSet(status, second)) {
            write.wantedSecond = withBit(second, complement.bit, false);
        }
        return write;
    }
    const bool on = change == RegisterChange::QuadOn;
    if (part.quadEnable.in == RegisterBit::In::Status) write.wanted = withBit(write.wanted, part.quadEnable.bit, on);
    if (part.quadEnable.in == RegisterBit::In::Second) write.wantedSecond = withBit(second, part.quadEnable.bit, on);
    return write;
}

FT_STATUS writeAndReadBack(FlashPart& flash, const FlashPartInfo& part, RegisterWrite& write) {
    FT_STATUS status = flash.writeEnable();
    if (status == FT_OK) status = flash.writeStatus(write.wanted, write.wantedSecond);
    if (status == FT_OK) status = flash.waitWhileBusy();
    if (status == FT_OK) status = flash.readStatus(write.after);
    if (status == FT_OK) status = readSecond(flash, part, write.secondAfter);
    return status;
}

bool tookEffect(const FlashPartInfo& part, RegisterChange change, const RegisterWrite& write) {
    if ((write.after & kWritableStatusBits) != write.wanted) return false;
    if (!changesQuad(change)) return true;
    return quadEnabled(part, write.after, write.secondAfter) == (change == RegisterChange::QuadOn);
}
