#include "host/crypto.hpp"

#include <windows.h>
// windows.h first: these need its types.
#include <bcrypt.h>
#include <dpapi.h>

#include <cstdlib>

#include "base/text.hpp"
#include "host/os_error.hpp"

namespace tarnevo::host {

namespace {

// Opened once and shared: an algorithm provider may be used from any thread,
// and opening one is the slow part.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE alg = nullptr;
        if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) std::abort();
        return alg;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

// These calls fail only for bad arguments or exhausted memory; neither leaves a
// meaningful result to return.
Sha256::Sha256() : state_(new State) {
    if (::BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
}

Sha256::~Sha256() {
    ::BCryptDestroyHash(state_->hash);
    delete state_;
}

void Sha256::update(const void* data, std::size_t size) {
    auto* cursor = static_cast<const unsigned char*>(data);
    // BCrypt takes 32-bit lengths.
    while (size > 0) {
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        if (::BCryptHashData(state_->hash, const_cast<PUCHAR>(cursor), piece, 0) < 0) std::abort();
        cursor += piece;
        size -= piece;
    }
}

std::string Sha256::finish_hex() {
    unsigned char digest[32];
    if (::BCryptFinishHash(state_->hash, digest, sizeof digest, 0) < 0) std::abort();
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.finish_hex();
}

void random_bytes(void* out, std::size_t n) {
    // Tokens and keys made from anything weaker would look fine and be
    // guessable, so there is no fallback.
    if (::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
        std::abort();
    }
}

namespace {

tarnevo::Result<std::string> transform(std::string_view input, bool protect) {
    DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB out{};
    // No UI: the client runs unattended and must never wait on a prompt.
    const BOOL ok =
        protect
            ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
            : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return tarnevo::fail(last_os_error_text());
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return result;
}

}  // namespace

tarnevo::Result<std::string> protect_secret(std::string_view plain) {
    return transform(plain, true);
}

tarnevo::Result<std::string> unprotect_secret(std::string_view protected_bytes) {
    return transform(protected_bytes, false);
}

void remove_credential_key() {}

}  // namespace tarnevo::host
