/*
 * Whole-file helpers for filesystem tests: read or write a file's full contents as text or bytes,
 * put a FIFO, symbolic link or folder where a regular file is expected, read permission bits, and
 * list a folder in sorted order.
 */
#pragma once
// Whole-file helpers for tests.
#include "recorder/core/Bytes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <vector>
#include <string>

namespace morvaglint::recorder::testing {

// What can stand where one of our regular files is expected.
enum class NotAFile { fifo, link, folder };

inline const char* describe(NotAFile kind) {
    switch (kind) {
    case NotAFile::fifo: return "FIFO";
    case NotAFile::link: return "link";
    case NotAFile::folder: return "folder";
    }
    // Reached only by a value outside the three enumerators, which then gets an empty name.
    return "";
}

// Puts one at path; a link points at target.
inline void plant(NotAFile kind, const std::filesystem::path& path, const std::filesystem::path& target) {
    switch (kind) {
    // Only a link uses target; the std::filesystem calls throw when they fail.
    case NotAFile::fifo: ::mkfifo(path.c_str(), 0600); break;
    case NotAFile::link: std::filesystem::create_symlink(target, path); break;
    case NotAFile::folder: std::filesystem::create_directory(path); break;
    }
}

inline std::string readText(const std::filesystem::path& p) {
    // Binary mode keeps every byte as it is; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Bytes readBytes(const std::filesystem::path& p) {
    std::string text = readText(p);
    return Bytes(text.begin(), text.end());
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    // The temporary stream truncates the file and is flushed and closed at the end of this
    // statement, so the file is complete when the call returns.
    std::ofstream(p, std::ios::binary) << text;
}

inline void writeBytes(const std::filesystem::path& p, ByteView data) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline unsigned permissionBits(const std::filesystem::path& p) {
    struct stat st {};
    // A failed stat gives 0, the same as an existing file with no permission bits.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Names in a folder, sorted, hidden ones included.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    // directory_iterator skips . and .. and gives no order, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace morvaglint::recorder::testing
