/*
 * Checks a downloaded update archive and writes it out. verify compares the size and the SHA-256
 * hex digest with the release, and only then checks the base64 Ed25519 signature through OpenSSL.
 * unpack reads the gzip-compressed tar from memory with libarchive, one entry at a time:
 * relativeParts normalizes the name, each folder on its way is opened by descriptor from the root
 * without following links, and the leaf becomes a folder, a file or a link. One LinkGuard and the
 * running byte and entry counts carry across all entries, so the limits and link rules hold for
 * the package as a whole.
 */
#include "app/kit/update/UpdatePackage.h"

#include "app/kit/support/FileIO.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace morvaglint::app::UpdatePackage {

namespace {

// Standard base64 alphabet; -1 for anything else, '=' and blanks included, which decodeBase64
// treats as not base64.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct ArchiveDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// The 32 raw key bytes become an Ed25519 key; Ed25519 takes no separate digest, hence the null
// digest and the one-shot EVP_DigestVerify over the whole archive.
bool signatureVerifies(std::string_view data, std::string_view signature, const PublicKey& key) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdDeleter> context(EVP_MD_CTX_new());
    // A missing key or context throws instead of returning false, so a library failure is not
    // reported as a bad signature.
    if (!pkey || !context) throw UpdateFailure("Ed25519 is unavailable");
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw UpdateFailure("Ed25519 is unavailable");
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

std::string systemText(int code) {
    return std::strerror(code);
}

std::string archiveText(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "unknown error";
}

// The components of an entry's name: relative, with "." and empty parts dropped; nothing for ".." or an
// absolute name.
std::optional<std::vector<std::string>> relativeParts(std::string_view name) {
    // For example "./bin/x" gives {bin, x}, "a//b" gives {a, b}, "./" gives an empty list, and
    // "a/../b" or "/etc" give nothing.
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// The links a package makes, and every place their targets pass through. A target judged by its text alone
// is only as good as the folders on its way: "d/up/.." is not "d" when "d/up" is itself a link. So no target
// may pass through a link of the package, and no link may appear where an earlier target passes.
class LinkGuard {
public:
    // True when a link at `parts` (its last part the link itself) pointing at `target` stays inside the
    // tree; records it.
    bool admit(const std::vector<std::string>& parts, std::string_view target) {
        // self is the link's own path, the key under which later targets are checked against it.
        const std::string self = joined(parts, parts.size());
        // A link may not sit where an earlier target passed through, since that would redirect a
        // target already accepted.
        if (target.empty() || target.front() == '/' || passed_.contains(self)) return false;
        std::vector<std::string> walk(parts.begin(), parts.end() - 1); // the folder holding the link
        std::vector<std::string> through;
        size_t start = 0;
        while (start <= target.size()) {
            size_t end = target.find('/', start);
            if (end == std::string_view::npos) end = target.size();
            std::string_view part = target.substr(start, end - start);
            // ".." climbing above the package's top is refused: a link at "a/l" to "../../x" pops
            // "a", then finds walk empty.
            if (part == "..") {
                if (walk.empty()) return false;
                walk.pop_back();
            } else if (!part.empty() && part != ".") {
                walk.emplace_back(part);
                // The end may be a link (already judged on its own), the way to it may not.
                const std::string here = joined(walk, walk.size());
                // Only components with more text after them are passed through; for a link at
                // "bin/l" to "../lib/x", "lib" is recorded and "lib/x" is not, so a later link at
                // "lib" is refused.
                if (target.find_first_not_of('/', end) != std::string_view::npos) {
                    // A target may not pass through an earlier link or through the link itself, as
                    // "l" pointing at "l/x" would.
                    if (links_.contains(here) || here == self) return false;
                    through.push_back(here);
                }
            }
            start = end + 1;
        }
        links_.insert(self);
        passed_.insert(through.begin(), through.end());
        return true;
    }

private:
    static std::string joined(const std::vector<std::string>& parts, size_t count) {
        std::string path;
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) path += '/';
            path += parts[i];
        }
        return path;
    }

    std::unordered_set<std::string> links_;
    std::unordered_set<std::string> passed_;
};

// Opens (making it when missing) the folder `name` inside `parent`, refusing to pass through a link.
int openFolder(int parent, const std::string& name, const std::string& shown) {
    // EEXIST is accepted because earlier entries make the folders on their way; whatever already
    // has the name, the O_NOFOLLOW | O_DIRECTORY open below refuses it unless it is a real folder.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        throw UpdateFailure("cannot make " + shown + ": " + systemText(errno));
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw UpdateFailure("the package's " + shown + " is not a plain folder");
    return fd;
}

void writeAll(int fd, const void* data, size_t size, const std::string& shown) {
    const char* bytes = static_cast<const char*>(data);
    // write may take only part of the block, so it loops until every byte is written, retrying
    // after EINTR.
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw UpdateFailure("cannot write " + shown + ": " + systemText(errno));
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

} // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    // Only whole quartets are accepted, so empty text decodes to an empty string and "TWE" fails.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // '=' counts as padding only in the third or fourth place of the last quartet;
            // anywhere else base64Value rejects it.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            // Once padding has started, a further character that is not '=' fails, as in "TW=E".
            if (padding > 0 || (v[k] = base64Value(c)) < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, written out as three bytes less one per padding
        // character: "TWE=" gives two bytes, "TQ==" one.
        const uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(bits >> 16));
        if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(bits & 0xff));
    }
    return out;
}

std::optional<PublicKey> parsePublicKey(std::string_view base64) {
    auto raw = decodeBase64(base64);
    // An Ed25519 public key is 32 bytes, which is 44 base64 characters ending in one '='.
    if (!raw || raw->size() != PublicKey{}.size()) return std::nullopt;
    PublicKey key;
    std::memcpy(key.data(), raw->data(), key.size());
    return key;
}

void verify(std::string_view archive, const ServerAPI::Package& package, const PublicKey& key) {
    const auto size = static_cast<int64_t>(archive.size());
    // Size comes first, so a short or overlong download is named as such before any hashing.
    if (size < package.size)
        throw UpdateFailure("the download is truncated: " + std::to_string(size) + " of " +
                            std::to_string(package.size) + " bytes");
    if (size > package.size)
        throw UpdateFailure("the download is longer than the release says: " + std::to_string(size) +
                            " bytes, not " + std::to_string(package.size));
    if (sha256Hex(archive) != package.sha256)
        throw UpdateFailure("the package's SHA-256 does not match the release");
    auto signature = decodeBase64(package.signature);
    // Ed25519 signatures are 64 bytes, so any other decoded length fails before OpenSSL is asked.
    if (!signature || signature->size() != 64 || !signatureVerifies(archive, *signature, key))
        throw UpdateFailure("the package's signature does not verify");
}

void unpack(std::string_view data, const std::filesystem::path& into, const Limits& limits) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) throw UpdateFailure("cannot read archives");
    // Only the gzip filter and the tar format are enabled, so any other compression or format
    // fails at open or at the first header.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
        throw UpdateFailure(std::string("the package is not a gzip-compressed tar: ") +
                            archiveText(reader.get()));
    // The target itself is opened without following a link; every later folder is reached relative
    // to this descriptor, never by path.
    const Descriptor root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) throw UpdateFailure("cannot open " + into.string() + ": " + systemText(errno));

    // total sums the data of all regular files against limits.maxBytes; entries counts every
    // header, skipped ones too.
    uint64_t total = 0;
    size_t entries = 0;
    LinkGuard links;
    archive_entry* entry = nullptr;
    for (;;) {
        const int header = archive_read_next_header(reader.get(), &entry);
        if (header == ARCHIVE_EOF) break;
        if (header != ARCHIVE_OK && header != ARCHIVE_WARN)
            throw UpdateFailure("the package is damaged: " + archiveText(reader.get()));
        if (++entries > limits.maxEntries)
            throw UpdateFailure("the package has more than " + std::to_string(limits.maxEntries) +
                                " entries");

        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        if (name.size() > limits.maxPathBytes) throw UpdateFailure("the package has an over-long name");
        auto parts = relativeParts(name);
        if (!parts) throw UpdateFailure("the package's entry \"" + name + "\" points outside its folder");
        if (parts->empty()) continue; // the archive's own top folder, "./"
        if (archive_entry_hardlink(entry))
            throw UpdateFailure("the package's entry \"" + name + "\" is a hard link");

        // Every folder on the way is opened without following links, so nothing lands outside `into`.
        std::vector<std::unique_ptr<Descriptor>> chain;
        int parent = root.get();
        // Every part but the last is a folder, made when missing; chain keeps each descriptor
        // alive while the next is opened from it and until the leaf is made.
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            chain.push_back(
                std::make_unique<Descriptor>(openFolder(parent, (*parts)[i], "folder of \"" + name + "\"")));
            parent = chain.back()->get();
        }
        const std::string& leaf = parts->back();
        // Only owner rwx and group and others r-x survive: 04777 becomes 0755, and 0666 becomes
        // 0644.
        const mode_t mode = archive_entry_perm(entry) & 0755;

        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR: {
            const Descriptor folder(openFolder(parent, leaf, "\"" + name + "\""));
            ::fchmod(folder.get(), mode | 0700);
            break;
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (!target || !links.admit(*parts, target))
                throw UpdateFailure("the package's link \"" + name + "\" points outside its folder");
            // symlinkat fails when the name already exists, so a duplicate entry cannot replace an
            // earlier one.
            if (::symlinkat(target, parent, leaf.c_str()) != 0)
                throw UpdateFailure("cannot make the link " + name + ": " + systemText(errno));
            break;
        }
        case AE_IFREG: {
            // O_EXCL refuses a name that already exists, a duplicate entry or a link among them,
            // and the file stays 0600 until its content is complete.
            const Descriptor file(
                ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (file.get() < 0) throw UpdateFailure("cannot write " + name + ": " + systemText(errno));
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            uint64_t written = 0;
            for (;;) {
                // Data comes in blocks with their offsets; a first block at offset 4096, before
                // anything is written, is refused below.
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK && read != ARCHIVE_WARN)
                    throw UpdateFailure("the package is damaged: " + archiveText(reader.get()));
                // Sparse entries would leave holes at offsets we did not write; packages have none.
                if (static_cast<uint64_t>(offset) != written)
                    throw UpdateFailure("the package's file \"" + name + "\" is sparse");
                total += size;
                // The limit is tested before the block is written, so the files on disk never sum
                // past limits.maxBytes.
                if (total > limits.maxBytes)
                    throw UpdateFailure("the package unpacks to more than " +
                                        std::to_string(limits.maxBytes) + " bytes");
                writeAll(file.get(), block, size, name);
                written += size;
            }
            // When the header states a size, the data written must match it exactly.
            if (archive_entry_size_is_set(entry) &&
                written != static_cast<uint64_t>(archive_entry_size(entry)))
                throw UpdateFailure("the package is damaged: \"" + name + "\" is cut short");
            if (::fchmod(file.get(), mode) != 0)
                throw UpdateFailure("cannot set the mode of " + name + ": " + systemText(errno));
            break;
        }
        default:
            throw UpdateFailure("the package's entry \"" + name +
                                "\" is neither a file, a folder nor a link");
        }
    }
    // Everything on the disk before a link may point at it.
    if (::syncfs(root.get()) != 0)
        throw UpdateFailure("cannot sync " + into.string() + ": " + systemText(errno));
}

} // namespace morvaglint::app::UpdatePackage
