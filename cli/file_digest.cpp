/*
 * Takes a file's SHA-256 through the platform's own crypto library and returns it as hex text.
 * sha256OfFile hands the path to digestOf, which has one body for Windows and one for other
 * systems; each sets up a hash, lets readChunks push the file into it, then finishes it into a
 * 32-byte array that hexOf spells out. A failure at any step gives no value, so a partial digest
 * never reaches the caller.
 */
#include "cli/file_digest.h"

#include <array>
#include <memory>

#include "engine/system_file.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace {

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kChunkBytes = 64 * 1024;

using Digest = std::array<unsigned char, kDigestBytes>;

// High half of the byte first, so 0x0A gives "0a" and 32 bytes give 64 characters.
std::string hexOf(const Digest& digest) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
    }
    return text;
}

// Feeds the file to `add` chunk by chunk; false when it cannot be read whole.
template <typename Add>
bool readChunks(const std::string& path, Add add) {
    system_file::Input file;
    if (file.open(system_file::nativePath(path)) != 0) return false;
    std::array<std::uint8_t, kChunkBytes> chunk{};
    for (;;) {
        std::uint32_t got = 0;
        if (file.read(chunk.data(), kChunkBytes, got) != 0) return false;
        // An empty file never reaches `add` and still succeeds: its digest is that of no data.
        if (got > 0 && !add(chunk.data(), got)) return false;
        // A short read is taken as the end. A file of exactly 131072 bytes needs a third read,
        // which gets 0.
        if (got < kChunkBytes) return true;
    }
}

#ifdef _WIN32

bool digestOf(const std::string& path, Digest& digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    done = done && readChunks(path, [hash](std::uint8_t* data, std::size_t n) {
        return BCRYPT_SUCCESS(BCryptHashData(hash, data, static_cast<ULONG>(n), 0));
    });
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), kDigestBytes, 0));
    // Reached after a failed step too, with hash still null if its creation failed; the hash goes
    // before the provider it came from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}

#else

bool digestOf(const std::string& path, Digest& digest) {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
    const bool read = readChunks(path, [&context](std::uint8_t* data, std::size_t n) {
        return EVP_DigestUpdate(context.get(), data, n) == 1;
    });
    unsigned int length = 0;
    return read && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == kDigestBytes;
}

#endif

}  // namespace

std::optional<std::string> sha256OfFile(const std::string& path) {
    Digest digest{};
    if (!digestOf(path, digest)) return std::nullopt;
    return hexOf(digest);
}
