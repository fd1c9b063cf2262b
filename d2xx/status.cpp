/*
 * Turns a 32-bit status into text for people. statusKind picks the range first, then a table or
 * the system supplies the words, so equal numbers from different sources are not confused. A code
 * without a table entry still yields its number.
 */
#include "d2xx/status.h"

#include <wx/log.h>

#include <iterator>

namespace {

struct Named {
    std::uint32_t status;
    const char* text;
};

// FT_OK has no row because describeStatus answers success before it searches.
const Named kD2xxNames[] = {
    {FT_INVALID_HANDLE, "FT_INVALID_HANDLE"},
    {FT_DEVICE_NOT_FOUND, "FT_DEVICE_NOT_FOUND"},
    {FT_DEVICE_NOT_OPENED, "FT_DEVICE_NOT_OPENED"},
    {FT_IO_ERROR, "FT_IO_ERROR"},
    {FT_INSUFFICIENT_RESOURCES, "FT_INSUFFICIENT_RESOURCES"},
    {FT_INVALID_PARAMETER, "FT_INVALID_PARAMETER"},
    {FT_INVALID_BAUD_RATE, "FT_INVALID_BAUD_RATE"},
    {FT_DEVICE_NOT_OPENED_FOR_ERASE, "FT_DEVICE_NOT_OPENED_FOR_ERASE"},
    {FT_DEVICE_NOT_OPENED_FOR_WRITE, "FT_DEVICE_NOT_OPENED_FOR_WRITE"},
    {FT_FAILED_TO_WRITE_DEVICE, "FT_FAILED_TO_WRITE_DEVICE"},
    {FT_EEPROM_READ_FAILED, "FT_EEPROM_READ_FAILED"},
    {FT_EEPROM_WRITE_FAILED, "FT_EEPROM_WRITE_FAILED"},
    {FT_EEPROM_ERASE_FAILED, "FT_EEPROM_ERASE_FAILED"},
    {FT_EEPROM_NOT_PRESENT, "FT_EEPROM_NOT_PRESENT"},
    {FT_EEPROM_NOT_PROGRAMMED, "FT_EEPROM_NOT_PROGRAMMED"},
    {FT_INVALID_ARGS, "FT_INVALID_ARGS"},
    {FT_NOT_SUPPORTED, "FT_NOT_SUPPORTED"},
    {FT_OTHER_ERROR, "FT_OTHER_ERROR"},
    {FT_DEVICE_LIST_NOT_READY, "FT_DEVICE_LIST_NOT_READY"},
};

const Named kBindingTexts[] = {
    {kStatusTimedOut, "the device did not answer in time"},
    {kStatusEntryNotResolved, "the D2XX library lacks an entry point"},
    {kStatusLibraryNotFound, "the D2XX library was not found"},
};

// A linear search; null means no row, which lets the callers fall back to the number. The returned
// text is a literal and needs no freeing.
const char* find(const Named* table, std::size_t count, std::uint32_t status) {
    for (std::size_t i = 0; i < count; ++i) {
        if (table[i].status == status) return table[i].text;
    }
    return nullptr;
}

}  // namespace

wxString describeStatus(std::uint32_t status) {
    switch (statusKind(status)) {
        case StatusKind::Success: return "success";
        case StatusKind::System: {
            // The marker bit is removed before the lookup: 0x80000005 becomes system error 5.
            const std::uint32_t error = systemErrorOf(status);
            return wxString::Format("%s (system error %u)", wxSysErrorMsgStr(error), error);
        }
        case StatusKind::Tool:
            if (const char* text = find(kBindingTexts, std::size(kBindingTexts), status)) return text;
            return wxString::Format("tool status %u", status);
        case StatusKind::D2xx:
            // Also reached by numbers from 2000 up to the system bit, since statusKind ends with
            // D2xx: 2000 gives "D2XX status 2000".
            if (const char* text = find(kD2xxNames, std::size(kD2xxNames), status)) return text;
            return wxString::Format("D2XX status %u", status);
    }
    // Reached only by a kind outside the four cases, as each of them returns.
    return wxString();
}
