#pragma once
// Hashing, randomness and the per-user protection of stored credentials.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnevo::host {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 over data that arrives in pieces, so a large download is hashed as
// it streams instead of after it is whole.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string finish_hex();

private:
    struct State;
    State* state_;
};

// Fills `out` from the system's cryptographic random source. The source
// failing leaves nothing safe to fall back on, so that aborts the process.
void random_bytes(void* out, std::size_t n);

// A random version-4 UUID in its 32-digit lower-case form without hyphens.
std::string uuid_v4_hex();
// The same form for given bytes: the version and variant bits are set here.
std::string uuid_v4_hex_from(std::array<std::uint8_t, 16> bytes);

// Encrypts for the current user only; the result is opaque bytes.
tarnevo::Result<std::string> protect_secret(std::string_view plain);
// Fails for bytes that were changed or were protected for someone else.
tarnevo::Result<std::string> unprotect_secret(std::string_view protected_bytes);

// Removes what protect_secret keeps of ours for the current user, for when
// nothing protected is kept any more (the uninstall). POSIX: the key file,
// and its folder when that is left empty. Windows keeps nothing of ours: the
// system's data-protection service holds its keys.
void remove_credential_key();

}  // namespace tarnevo::host
