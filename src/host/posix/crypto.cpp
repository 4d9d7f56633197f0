#include "host/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "host/os_error.hpp"
#include "host/posix/user_files.hpp"

namespace tarnevo::host {

struct Sha256::State {
    EVP_MD_CTX* ctx;
};

// The EVP calls fail only when memory runs out; nothing useful survives that.
Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
    if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state_->ctx);
    delete state_;
}

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->ctx, data, size) != 1) std::abort();
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1) std::abort();
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes.data(), bytes.size());
    return hasher.finish_hex();
}

void random_bytes(void* out, std::size_t n) {
    auto* cursor = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::getrandom(cursor, n, 0);
        if (got < 0 && errno == EINTR) continue;
        // Tokens and keys made from anything weaker would look fine and be
        // guessable, so there is no fallback.
        if (got < 0) std::abort();
        cursor += got;
        n -= static_cast<std::size_t>(got);
    }
}

namespace {

// AES-256-GCM with a random per-user key that only the user can read stands in
// for the Windows data-protection service.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Binds each blob to its purpose, so ciphertext made with the same key for
// something else does not pass as a credential.
constexpr std::string_view ASSOCIATED_DATA = "TarnevoCafe credential v1";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
    return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

tarnevo::Result<std::string> read_key(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return tarnevo::fail(last_os_error_text());
    struct stat info {};
    std::string key(KEY_BYTES + 1, '\0');
    ssize_t got = -1;
    if (::fstat(fd, &info) == 0) got = ::read(fd, key.data(), key.size());
    const int saved = errno;
    ::close(fd);
    if (got < 0) return tarnevo::fail(os_error_text(saved));
    // Like ssh with its private keys: a key that others may read protects nothing.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return tarnevo::fail("credential key file is accessible to other users: " + path.native());
    }
    if (static_cast<std::size_t>(got) != KEY_BYTES) {
        return tarnevo::fail("credential key file has the wrong size: " + path.native());
    }
    key.resize(KEY_BYTES);
    return key;
}

// The key is written under a temporary name and then hard-linked into place,
// which fails instead of replacing a key that another process created first.
tarnevo::Status create_key(const std::filesystem::path& path) {
    std::string temp = path.native() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());  // mode 0600 from the start
    if (fd < 0) return tarnevo::fail(last_os_error_text());
    unsigned char key[KEY_BYTES];
    random_bytes(key, sizeof key);
    tarnevo::Status status;
    if (::write(fd, key, sizeof key) != static_cast<ssize_t>(sizeof key) || ::fsync(fd) != 0) {
        status = tarnevo::fail(last_os_error_text());
    }
    ::close(fd);
    if (status && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        status = tarnevo::fail(last_os_error_text());
    }
    ::unlink(temp.c_str());
    return status;
}

tarnevo::Result<std::filesystem::path> key_folder() {
    const auto config = posix::config_home();
    if (!config) return tarnevo::fail(config.error());
    return *config / "TarnevoCafe";
}

constexpr std::string_view KEY_FILE_NAME = "credential.key";

tarnevo::Result<std::string> user_key(bool create) {
    const auto folder = key_folder();
    if (!folder) return tarnevo::fail(folder.error());
    const auto path = *folder / KEY_FILE_NAME;
    auto key = read_key(path);
    if (key || !create) return key;
    if (auto made = posix::create_folders(*folder, 0700); !made) return tarnevo::fail(made.error());
    if (auto made = create_key(path); !made) return tarnevo::fail(made.error());
    return read_key(path);
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytes_of(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

}  // namespace

tarnevo::Result<std::string> protect_secret(std::string_view plain) {
    auto key = user_key(true);
    if (!key) return tarnevo::fail(key.error());
    std::string blob(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
    random_bytes(blob.data(), NONCE_BYTES);
    auto* const nonce = bytes_of(blob);
    auto* const cipher = nonce + NONCE_BYTES;
    auto* const tag = cipher + plain.size();

    const auto ctx = new_context();
    int n = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(*key), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(ASSOCIATED_DATA),
                          static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), cipher, &n, bytes_of(plain), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) == 1;
    if (!ok) return tarnevo::fail("credential encryption failed");
    return blob;
}

tarnevo::Result<std::string> unprotect_secret(std::string_view protected_bytes) {
    if (protected_bytes.size() < NONCE_BYTES + TAG_BYTES)
        return tarnevo::fail("protected credential is too short");
    auto key = user_key(false);
    if (!key) return tarnevo::fail(key.error());
    const auto* const nonce = bytes_of(protected_bytes);
    const auto* const cipher = nonce + NONCE_BYTES;
    const std::size_t cipher_size = protected_bytes.size() - NONCE_BYTES - TAG_BYTES;
    // OpenSSL takes the expected tag through a non-const pointer.
    std::string tag(protected_bytes.substr(NONCE_BYTES + cipher_size));
    std::string plain(cipher_size, '\0');

    const auto ctx = new_context();
    int n = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(*key), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(ASSOCIATED_DATA),
                          static_cast<int>(ASSOCIATED_DATA.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &n, cipher, static_cast<int>(cipher_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + n, &n) == 1;
    if (!ok) return tarnevo::fail("protected credential is damaged or belongs to another user");
    return plain;
}

void remove_credential_key() {
    const auto folder = key_folder();
    if (!folder) return;
    ::unlink((*folder / KEY_FILE_NAME).c_str());
    // Other files of ours may share the folder; it goes only when empty.
    ::rmdir(folder->c_str());
}

}  // namespace tarnevo::host
