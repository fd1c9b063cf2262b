#include "engine/shown_text.h"

#include <cstdint>
#include <cstdio>

namespace shown {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr char32_t kLastC1Control = 0x9F;
constexpr char32_t kFirstSurrogate = 0xD800;
constexpr char32_t kLastSurrogate = 0xDFFF;
constexpr char32_t kLastCodePoint = 0x10FFFF;

void escape(std::string& out, unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
}

// A UTF-8 lead byte's form: the bits that mark it, its payload and its sequence.
struct LeadForm {
    unsigned char mask;
    unsigned char marks;
    std::size_t length;
    char32_t smallest;  // below it the form is overlong
};
constexpr LeadForm kLeadForms[] = {
    {0x80, 0x00, 1, 0x0},
    {0xE0, 0xC0, 2, 0x80},
    {0xF0, 0xE0, 3, 0x800},
    {0xF8, 0xF0, 4, 0x10000},
};
constexpr unsigned char kContinuationMask = 0xC0;
constexpr unsigned char kContinuationMarks = 0x80;
constexpr unsigned char kContinuationPayload = 0x3F;
constexpr int kContinuationBits = 6;

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when none
// starts there (a stray continuation byte, a cut sequence, an overlong form, a
// surrogate, a value past U+10FFFF).
std::size_t sequenceAt(const std::string& bytes, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (const LeadForm& form : kLeadForms) {
        if ((byte(at) & form.mask) != form.marks) continue;
        if (at + form.length > bytes.size()) return 0;
        code = byte(at) & static_cast<unsigned char>(~form.mask);
        for (std::size_t i = 1; i < form.length; ++i) {
            if ((byte(at + i) & kContinuationMask) != kContinuationMarks) return 0;
            code = code << kContinuationBits | (byte(at + i) & kContinuationPayload);
        }
        const bool valid = code >= form.smallest && code <= kLastCodePoint &&
                           (code < kFirstSurrogate || code > kLastSurrogate);
        return valid ? form.length : 0;
    }
    return 0;
}

// The characters that reorder the text around them (Unicode's Bidi_Control): a name
// holding one could show the rest of its line in another order than it is.
struct CodeRange {
    char32_t first;
    char32_t last;
};
constexpr CodeRange kBidiControls[] = {
    {0x061C, 0x061C},  // Arabic letter mark
    {0x200E, 0x200F},  // left-to-right and right-to-left marks
    {0x202A, 0x202E},  // embeddings and overrides
    {0x2066, 0x2069},  // isolates
};

bool isControl(char32_t code) {
    if (code < kFirstPrintable || (code >= kDelete && code <= kLastC1Control)) return true;
    for (const CodeRange& range : kBidiControls) {
        if (code >= range.first && code <= range.last) return true;
    }
    return false;
}

}  // namespace

std::string utf8(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t code = 0;
        const std::size_t length = sequenceAt(bytes, at, code);
        if (length == 0 || isControl(code)) {
            // A C1 or bidi control's bytes are all written out, so none reaches the terminal.
            const std::size_t take = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < take; ++i) escape(out, static_cast<unsigned char>(bytes[at + i]));
            at += take;
            continue;
        }
        out.append(bytes, at, length);
        at += length;
    }
    return out;
}

std::string ascii(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= kFirstPrintable && byte < kDelete) {
            out += c;
        } else {
            escape(out, byte);
        }
    }
    return out;
}

wxString text(const std::string& bytes) { return wxString::FromUTF8(utf8(bytes)); }

bool continuesCharacter(unsigned char byte) { return (byte & kContinuationMask) == kContinuationMarks; }

}  // namespace shown
