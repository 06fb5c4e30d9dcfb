/*
 * tarGz writes entries straight into a std::string through libarchive's write callback, so
 * archives never touch disk. SigningKey gives the matching raw public key, base64 signatures and a
 * ServerAPI::Package record for an archive. A test builds bytes with tarGz, describes them with
 * SigningKey::package and verifies against publicKey. makeUserTree lays out an installed tree with
 * a current link.
 */
#pragma once
// Test helpers of the updater: gzip-compressed tar archives written entry by entry (hostile ones
// included), an Ed25519 key that signs them, and a per-user installation tree on disk.
#include "app/kit/service/ServerAPI.h"
#include "app/kit/update/UpdatePackage.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace morvaglint::app::test {

// One archive member. content holds a file's bytes, a symlink's target or the name a hard link
// points to, and is not written for folders or fifos.
struct TarEntry {
    enum class Kind { file, dir, symlink, hardlink, fifo };
    std::string path;
    Kind kind = Kind::file;
    std::string content = {}; // a file's bytes, a link's target
    // 0644 unless a test asks for other bits, such as set-id.
    mode_t mode = 0644;
};

// The build-info file every package carries: what it holds, in its own words.
inline TarEntry buildInfoEntry(const std::string& version, const std::string& build) {
    // The JSON is built by concatenation with no escaping, so version and build must not contain
    // quotes or backslashes.
    return {"share/morvaglint/build-info.json", TarEntry::Kind::file,
            R"({"version": ")" + version + R"(", "build": ")" + build + R"("})"};
}

// Entries are written in the given order with no checks, so duplicate, absolute, .. and link names
// reach the archive exactly as written.
inline std::string tarGz(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // The pax-restricted format adds pax headers only where ustar cannot hold a field, such as a
    // long name.
    archive_write_set_format_pax_restricted(writer);
    // The write callback appends each block to out, passed as client data; no open or close
    // callback is needed.
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* target, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case TarEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case TarEntry::Kind::dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case TarEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case TarEntry::Kind::hardlink:
            // A hard link is a regular entry carrying a link name and no data.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case TarEntry::Kind::fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        archive_write_header(writer, entry);
        // Only files get a body, whose length matches the size set above.
        if (e.kind == TarEntry::Kind::file) archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing flushes the final gzip data into out, so out is complete only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A fresh Ed25519 key pair that signs packages.
class SigningKey {
public:
    // Each SigningKey holds a newly generated key, so signatures from one do not verify under
    // another, as the "signed by another key" case relies on.
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Copies the raw public key into the fixed-size PublicKey array; size passes in the array's
    // length.
    UpdatePackage::PublicKey publicKey() const {
        UpdatePackage::PublicKey raw{};
        size_t size = raw.size();
        EVP_PKEY_get_raw_public_key(key_, raw.data(), &size);
        return raw;
    }
    std::string publicKeyBase64() const {
        const auto raw = publicKey();
        return base64(std::string(raw.begin(), raw.end()));
    }
    // Ed25519 signs the message itself, so no digest is named at init and all data goes into one
    // DigestSign call, filling the 64-byte buffer.
    std::string sign(std::string_view data) const {
        std::string signature(64, '\0');
        size_t size = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EVP_MD_CTX_free(context);
        return base64(signature);
    }
    // The release record of `archive`, served at `url`.
    ServerAPI::Package package(const std::string& archive,
                               std::string url = "http://service.test/p.tar.gz") const {
        // Size, hex SHA-256 and signature all describe the same bytes, so a test changes one field
        // to make just that check fail.
        return {std::move(url), static_cast<int64_t>(archive.size()), sha256Hex(archive), sign(archive)};
    }

    // EVP_EncodeBlock writes 4 padded characters per 3 input bytes plus a NUL, hence the buffer
    // size; the resize drops the NUL. For 5 bytes: 4*((5+2)/3)+1 = 9, and n = 8.
    static std::string base64(std::string_view data) {
        std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
        out.resize(static_cast<size_t>(n));
        return out;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// <home>/lib/morvaglint/<folder>/bin/Morvaglint with current -> <folder>: a per-user installation.
inline std::filesystem::path makeUserTree(const std::filesystem::path& home, const std::string& folder) {
    // Writes root/folder/bin/Morvaglint as a one-line shell script and a relative current link
    // naming the folder, then returns the script's path. create_directory_symlink throws if
    // current already exists, so call this once per home.
    const auto root = home / "lib" / "morvaglint";
    std::filesystem::create_directories(root / folder / "bin");
    std::ofstream(root / folder / "bin" / "Morvaglint") << "#!/bin/sh\n";
    std::filesystem::create_directory_symlink(folder, root / "current");
    return root / folder / "bin" / "Morvaglint";
}

} // namespace morvaglint::app::test
