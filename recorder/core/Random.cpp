/*
 * Fills buffers from the kernel's getrandom and formats 16 random bytes as version-4 UUID text in
 * either letter case.
 */
#include "recorder/core/Random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace morvaglint::recorder {

void fillRandom(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop resumes from done and retries
        // calls interrupted by a signal.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<size_t>(n);
    }
}

namespace {

std::string uuidText(const char* hexDigit) {
    std::array<std::uint8_t, 16> b{};
    fillRandom(b);
    // This sets version nibble 4 and variant bits 10, leaving 122 random bits.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    std::string text;
    for (size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 make the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hexDigit[b[i] >> 4];
        text += hexDigit[b[i] & 0x0F];
    }
    return text;
}

} // namespace

std::string newUUID() { return uuidText("0123456789ABCDEF"); }

std::string newLowercaseUUID() { return uuidText("0123456789abcdef"); }

} // namespace morvaglint::recorder
