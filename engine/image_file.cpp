// Reading an image file into the image buffer: a raw binary as it stands, a
// bitstream's configuration data, or the bytes an Intel HEX file places.
#include <algorithm>
#include <cstring>

#include "engine/flash_codes.h"
#include "engine/image_formats.h"
#include "engine/flash_part.h"
#include "engine/flash_parts.h"
#include "engine/image.h"
#include "engine/outcomes.h"
#include "engine/system_file.h"

namespace {

// 11443612 -> "11,443,612"
wxString groupedNumber(std::uint64_t value) {
    wxString digits = wxString::Format("%llu", static_cast<unsigned long long>(value));
    for (int at = static_cast<int>(digits.length()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return digits;
}

#ifndef _WIN32
// The file-name encoding first; UTF-8 when the locale cannot express the name.
wxCharBuffer fileSystemPath(const wchar_t* path) {
    const wxString name(path);
    wxCharBuffer converted = name.fn_str();
    if (converted.length() == 0 && !name.empty()) converted = name.utf8_str();
    return converted;
}
#endif

// The path as bytes, for its extension.
std::string nameOf(const system_file::NativePath& path) {
#ifdef _WIN32
    return wxString(path).utf8_str().data();
#else
    return path;
#endif
}

// An Intel HEX file's text in the buffer replaced by the bytes it places, from the
// start of the sector it first writes (a sector is erased whole); gaps are erased bytes.
bool placeIntelHex(std::uint8_t* buffer, std::uint32_t length, ImageInfo& info, std::string& error) {
    // Text saved as UTF-16 reads as the ASCII it holds.
    std::vector<std::uint8_t> utf16Text;
    const bool wide = narrowUtf16(buffer, length, utf16Text);
    const std::uint8_t* text = wide ? utf16Text.data() : buffer;
    const std::size_t textLength = wide ? utf16Text.size() : length;
    if (recogniseImage(text, textLength) != ImageFormat::IntelHex) {
        error = "it holds " + describeContent(buffer, length);
        return false;
    }
    std::vector<std::uint8_t> data;
    if (!readIntelHex(text, textLength, data, info, error)) return false;
    const std::uint32_t lead = info.address % kSectorSize;
    std::memset(buffer, flash::kErasedByte, lead);
    std::memcpy(buffer + lead, data.data(), data.size());
    info.address -= lead;
    info.length += lead;
    for (auto& gap : info.gaps) gap.first += lead;
    if (lead > 0) info.gaps.insert(info.gaps.begin(), {0, lead});
    return true;
}

}  // namespace

#ifdef _WIN32
std::uint32_t Image::loadFile(const wchar_t* path) { return loadNativePath(path); }

std::uint32_t Image::loadPath(const char* path) { return loadNativePath(system_file::nativePath(path)); }
#else
std::uint32_t Image::loadFile(const wchar_t* path) { return loadPath(fileSystemPath(path)); }

std::uint32_t Image::loadPath(const char* path) { return loadNativePath(path); }
#endif

std::uint32_t Image::loadNativePath(const system_file::NativePath& path) {
    if (bufferMissing() || !bufferOfItsOwn()) return kStatusNoImageBuffer;

    system_file::Input file;
    if (const std::uint32_t error = file.open(path); error != 0) {
        log("Unable to open the selected file...");
        return systemStatus(error);
    }
    const wxString earlierStays = imageLength > 0 ? ", the image loaded before stays" : "";
    // A stream has no end to look at: its bytes would run into the buffer unchecked.
    if (file.isStream()) {
        log("The selected file is a FIFO or a device, not a file: it is not loaded" + earlierStays + "...");
        return kStatusBadImage;
    }
    // A file too large for the buffer is refused before the earlier image is touched.
    std::uint64_t size = 0;
    const bool sized = file.regularSize(size);
    if (sized && size > kImageBufferSize) {
        log(wxString::Format("The selected file is %s bytes, more than the %s bytes an image file may hold: it is "
                             "not loaded%s...",
                             groupedNumber(size), groupedNumber(kImageBufferSize), earlierStays));
        return kStatusBadImage;
    }
    std::uint32_t total = 0;
    const std::uint32_t error = file.read(imageBuffer.get(), kImageBufferSize, total);
    if (error != 0) log("Unable to read the selected file...");
    // A full buffer is the whole file only where the file says that size and ends there:
    // one that grew as it was read, or that says no size (a /proc file), runs on.
    bool endReached = false;
    if (error == 0 && total == kImageBufferSize && sized && size == kImageBufferSize) {
        std::uint8_t more = 0;
        std::uint32_t extra = 0;
        endReached = file.read(&more, 1, extra) == 0 && extra == 0;
    }
    const bool tooLong = error == 0 && total == kImageBufferSize && !endReached;
    if (tooLong) {
        log(wxString::Format("The selected file holds more than the %s bytes an image file may hold: it is not "
                             "loaded...",
                             groupedNumber(kImageBufferSize)));
    }
    if (error != 0 || tooLong) {
        if (total > 0 && imageLength > 0) {
            // The earlier image's start is overwritten: it is no longer whole.
            log("The image loaded before is lost, load an image again...");
        }
        if (total > 0) imageLength = 0;
        return error != 0 ? systemStatus(error) : kStatusBadImage;
    }
    imageLength = total;
    imageFile = file.identity();
    if (imageLength == 0) {
        log("Failed to read the selected file...");
        return 0;
    }
    const ImageFormat expected = formatChoice ? *formatChoice : formatByName(nameOf(path));
    return decode(expected, formatChoice.has_value());
}

std::uint32_t Image::loadBytes(const std::uint8_t* bytes, std::size_t length, const std::string& name,
                               const system_file::Identity& identity) {
    if (bufferMissing() || !bufferOfItsOwn()) return kStatusNoImageBuffer;
    if (length > kImageBufferSize) {
        log("The file is larger than the image buffer, no image is loaded...");
        imageLength = 0;
        return kStatusBadImage;
    }
    std::copy_n(bytes, length, imageBuffer.get());
    imageLength = static_cast<std::uint32_t>(length);
    imageFile = identity;
    if (imageLength == 0) {
        log("Failed to read the selected file...");
        return 0;
    }
    const ImageFormat expected = formatChoice ? *formatChoice : formatByName(name);
    return decode(expected, formatChoice.has_value());
}

std::uint32_t Image::decode(ImageFormat expected, bool chosen) {
    ImageInfo info;
    info.format = expected;
    std::string error;
    bool accepted = true;
    bool renamed = false;
    const bool holdsBitstream = recogniseImage(imageBuffer.get(), imageLength) == ImageFormat::Bitstream;
    std::size_t dataOffset = 0;
    const auto mismatch = [&](const std::uint8_t* bytes, std::size_t length) {
        error = "it holds " + describeContent(bytes, length);
        return false;
    };
    switch (expected) {
        case ImageFormat::Raw:
            // A raw name is raw whatever its first bytes, but for a whole bitstream: a
            // renamed .bit, whose configuration data is what the user means.
            renamed = !chosen && holdsBitstream && readBitstream(imageBuffer.get(), imageLength, info, dataOffset, error);
            if (!renamed) {
                info = ImageInfo();
                info.length = imageLength;
            }
            break;
        case ImageFormat::Bitstream:
            accepted = holdsBitstream ? readBitstream(imageBuffer.get(), imageLength, info, dataOffset, error)
                                      : mismatch(imageBuffer.get(), imageLength);
            break;
        case ImageFormat::IntelHex:
            accepted = placeIntelHex(imageBuffer.get(), imageLength, info, error);
            break;
    }
    if (accepted && info.format == ImageFormat::Bitstream) {
        std::memmove(imageBuffer.get(), imageBuffer.get() + dataOffset, info.length);
    }
    if (!accepted) {
        // The buffer now holds this file: the image loaded before is gone too.
        imageLength = 0;
        log(wxString::Format("The file is not a usable %s image, %s: no image is loaded...",
                             formatName(info.format), error));
        return kStatusBadImage;
    }
    imageLength = info.length;
    imageAddress = info.address;
    loadedImage = info;
    renamedBitstream = renamed;
    streams = findBitstreams(imageBuffer.get(), imageLength);
    describe();
    return 0;
}

void Image::describe() {
    const ImageInfo& info = loadedImage;
    if (info.format == ImageFormat::Bitstream) {
        log(wxString::Format("Xilinx bitstream, design %s, part %s, %s %s, %s bytes", info.design, info.part,
                             info.date, info.time, groupedNumber(info.length)));
        if (!isKintex7Part(info.part)) {
            log("Warning: the bitstream is for part \"" + info.part +
                "\", not a Kintex-7: the module's FPGA will not configure from it...");
        }
    }
    if (info.format == ImageFormat::IntelHex) {
        log(wxString::Format("Intel HEX, %s bytes at 0x%06x", groupedNumber(info.length), info.address));
    }
    // A raw image is not described: it loads as it always has, without a word.
    if (info.format != ImageFormat::Raw && info.length > kLargestFlashSize - info.address) {
        log(wxString::Format("The image (%s bytes) does not fit into 32 MiB, the largest flash a module carries...",
                             groupedNumber(info.length)));
    }
    if (renamedBitstream) {
        log("The file is a Xilinx bitstream under another name: its configuration data is programmed, "
            "not its header...");
    }
    for (const Bitstream& stream : streams) describeStream(stream);
}

void Image::describeStream(const Bitstream& stream) {
    const bool alone = streams.size() == 1 && stream.start == 0;
    const wxString where = alone ? wxString("Bitstream") : wxString::Format("Bitstream at 0x%06x", imageAddress + stream.start);
    // A golden image's header may end at its jump: what follows only counts on fallback.
    if (!stream.problem.empty() && !stream.jumpTo) {
        log(where + ": " + describeBitstream(stream) + "; " + stream.problem +
            ", so the FPGA will not configure from it...");
        return;
    }
    const wxString after = stream.problem.empty() ? wxString() : "; after its jump " + wxString(stream.problem);
    log(where + ": " + describeBitstream(stream) + ", " + groupedNumber(stream.length()) + " bytes" + after);
    if (stream.idcode && kintex7Named(*stream.idcode) == nullptr) {
        log("Warning: the module's FPGA, a Kintex-7, will not configure from a bitstream for another device...");
    }
}

namespace {

std::shared_ptr<std::uint8_t> newBuffer() {
    return std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(std::calloc(kImageBufferSize, 1)),
                                         [](std::uint8_t* block) { std::free(block); });
}

}  // namespace

Image::Image(std::function<void(const wxString&)> log) : log(std::move(log)), imageBuffer(newBuffer()) {}

void Image::share(const Image& decoded) {
    imageBuffer = decoded.imageBuffer;
    imageLength = decoded.imageLength;
    imageAddress = decoded.imageAddress;
    imageFile = decoded.imageFile;
    loadedImage = decoded.loadedImage;
    renamedBitstream = decoded.renamedBitstream;
    streams = decoded.streams;
}

bool Image::bufferOfItsOwn() {
    if (imageBuffer.use_count() == 1) return true;
    // The shared image stays as it is: this one holds nothing until the load is done.
    imageLength = 0;
    imageBuffer = newBuffer();
    return !bufferMissing();
}

bool Image::addPiece(std::uint32_t offset, const std::vector<std::uint8_t>& piece, std::string& error) {
    const std::uint64_t end = std::uint64_t(imageAddress) + offset + piece.size();
    if (offset < imageLength || end > kLargestFlashSize) {
        error = "the unit's bytes must lie after the image and inside 32 MiB";
        return false;
    }
    if (imageBuffer.use_count() > 1) {
        std::shared_ptr<std::uint8_t> own = newBuffer();
        if (!own) return !bufferMissing();
        std::copy_n(imageBuffer.get(), imageLength, own.get());
        imageBuffer = std::move(own);
    }
    // What the file does not place reads as erased, as in a HEX file's gaps.
    std::fill(imageBuffer.get() + imageLength, imageBuffer.get() + offset, flash::kErasedByte);
    std::copy(piece.begin(), piece.end(), imageBuffer.get() + offset);
    if (offset > imageLength) loadedImage.gaps.emplace_back(imageLength, offset - imageLength);
    imageLength = offset + static_cast<std::uint32_t>(piece.size());
    loadedImage.length = imageLength;
    return true;
}

bool Image::bufferMissing() {
    if (imageBuffer) return false;
    log("Not enough memory for the image buffer, no image can be loaded or programmed...");
    return true;
}

bool Image::isFile(const std::string& path) const {
    return imageFile.known() && system_file::identityOf(path) == imageFile;
}

bool Image::sectorHoldsData(std::uint32_t offset) const {
    const std::uint32_t sector = offset / kSectorSize * kSectorSize;
    return loadedImage.gaps.empty() || loadedImage.placesDataIn(sector, sector + kSectorSize);
}

std::uint32_t Image::sectorsWithoutData() const {
    std::uint32_t count = 0;
    for (std::uint32_t offset = 0; offset < imageLength; offset += kSectorSize) count += sectorHoldsData(offset) ? 0 : 1;
    return count;
}

wxString Image::leftAloneNote() const {
    return sectorsWithoutData() == 0 ? wxString() : wxString(" (the sectors the file places no data in were left alone)");
}

std::uint32_t Image::sectorTailAfter(std::uint32_t address, std::uint32_t length) {
    const std::uint32_t end = address + length;
    return (kSectorSize - end % kSectorSize) % kSectorSize;
}
