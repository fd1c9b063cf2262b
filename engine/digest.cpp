#include "engine/digest.h"

#include <algorithm>
#include <array>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace {

constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t kChunkBytes = 1 << 20;  // a stop is seen within a few milliseconds

using Digest = std::array<unsigned char, kDigestBytes>;

std::string hexOf(const Digest& digest) {
    static const char kHexDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
    }
    return text;
}

// Feeds the bytes to `add` chunk by chunk; false when `add` fails or a stop is asked.
template <typename Add>
bool feedChunks(const std::uint8_t* bytes, std::size_t length, const std::function<bool()>& stopAsked, Add add) {
    for (std::size_t done = 0; done < length;) {
        if (stopAsked && stopAsked()) return false;
        const std::size_t chunk = std::min(kChunkBytes, length - done);
        if (!add(bytes + done, chunk)) return false;
        done += chunk;
    }
    return true;
}

#ifdef _WIN32

bool digestOf(const std::uint8_t* bytes, std::size_t length, const std::function<bool()>& stopAsked,
              Digest& digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    done = done && feedChunks(bytes, length, stopAsked, [hash](const std::uint8_t* data, std::size_t n) {
        return BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0));
    });
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), kDigestBytes, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}

#else

bool digestOf(const std::uint8_t* bytes, std::size_t length, const std::function<bool()>& stopAsked,
              Digest& digest) {
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
    const bool read = feedChunks(bytes, length, stopAsked, [&context](const std::uint8_t* data, std::size_t n) {
        return EVP_DigestUpdate(context.get(), data, n) == 1;
    });
    unsigned int digestLength = 0;
    return read && EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength) == 1 &&
           digestLength == kDigestBytes;
}

#endif

}  // namespace

std::optional<std::string> sha256Of(const std::uint8_t* bytes, std::size_t length,
                                    const std::function<bool()>& stopAsked) {
    Digest digest{};
    if (!digestOf(bytes, length, stopAsked, digest)) return std::nullopt;
    return hexOf(digest);
}
