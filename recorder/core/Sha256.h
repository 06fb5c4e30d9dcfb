#pragma once
// SHA-256 digests as 64 lower-case hexadecimal digits.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace morvaglint::recorder {

// Incremental digest; one owner, any thread.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::byte> data);
    void update(std::string_view data);
    // Ends the digest; the object must not be updated afterwards.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

std::string sha256Hex(std::span<const std::byte> data);
std::string sha256Hex(std::string_view data);

} // namespace morvaglint::recorder
