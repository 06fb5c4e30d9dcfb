#pragma once
// A downloaded update package: checked against its release (size, SHA-256, Ed25519 signature) before
// anything of it touches the disk, then unpacked with every entry kept inside the target folder.
#include "app/kit/service/ServerAPI.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvaglint::app {

// Why a package cannot be installed, in a sentence for the log.
class UpdateFailure : public std::runtime_error {
public:
    explicit UpdateFailure(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

namespace UpdatePackage {

using PublicKey = std::array<unsigned char, 32>;

// Limits on what a package may make us download and write.
inline constexpr int64_t maxArchiveBytes = 512LL << 20;
struct Limits {
    uint64_t maxBytes = 2ULL << 30; // of all files together, unpacked
    size_t maxEntries = 100'000;
    size_t maxPathBytes = 1024;
};

// Strict base64 (padding required, no blanks); nothing when the text is not base64.
std::optional<std::string> decodeBase64(std::string_view text);
// A raw Ed25519 public key written in base64; nothing when it is not 32 bytes.
std::optional<PublicKey> parsePublicKey(std::string_view base64);

// Throws UpdateFailure unless `archive` has the release's size and SHA-256 and carries a valid signature
// of `key` over its bytes.
void verify(std::string_view archive, const ServerAPI::Package& package, const PublicKey& key);

// Unpacks a gzip-compressed tar into the existing empty folder `into`. Only folders, regular files and
// symbolic links whose target stays inside `into`; no absolute names, no "..", nothing written through a
// link; file modes without set-id bits or write access for others; the limits above. Throws UpdateFailure;
// what was written before the failure stays for the caller to remove.
void unpack(std::string_view archive, const std::filesystem::path& into, const Limits& limits = {});

} // namespace UpdatePackage

} // namespace morvaglint::app
