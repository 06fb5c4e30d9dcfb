/*
 * Wraps an OpenSSL EVP digest context so bytes can be fed in any number of pieces and finished
 * once as lower-case hex; the one-shot helpers build a fresh digest for each call. Context owns
 * the EVP context and frees it when destroyed, so a constructor that throws after allocating still
 * releases it.
 */
#include "recorder/core/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace morvaglint::recorder {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    ctx_->md = EVP_MD_CTX_new();
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
    if (!data.empty()) EVP_DigestUpdate(ctx_->md, data.data(), data.size());
}

void Sha256::update(std::string_view data) { update(std::as_bytes(std::span(data.data(), data.size()))); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, digest, &len);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so a 32-byte SHA-256
        // digest yields 64 characters.
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0xF]);
    }
    return out;
}

std::string sha256Hex(std::span<const std::byte> data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

std::string sha256Hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

} // namespace morvaglint::recorder
