/*
 * Reads Ogg pages back from bytes and rebuilds a complete stream from a torn one. parse() walks
 * page by page, checking pattern, lengths and checksum, and stops at the first failure, recording
 * the reason and offset. preSkip() and decodedFrames() combine the first page's OpusHead with the
 * last page's granule. salvage() keeps the good pages and rewrites the last one flagged as the
 * stream's end.
 */
#include "recorder/core/OggReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morvaglint::recorder {

namespace {

// Reads little-endian; every caller first checks that at + size lies inside data.
uint64_t readLE(ByteView data, size_t at, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= uint64_t(data[at + i]) << (8 * i);
    return value;
}

std::string at(const char* what, size_t offset) { return std::string(what) + " at " + std::to_string(offset); }

} // namespace

OggReader::Parsed OggReader::parse(ByteView data) {
    Parsed parsed;
    size_t offset = 0;
    while (offset < data.size()) {
        const size_t remaining = data.size() - offset;
        // A remnant shorter than the 27-byte fixed header is a torn page.
        if (remaining < 27) {
            parsed.stop = at("truncated header", offset);
            break;
        }
        // Byte 4, the stream structure version, must be 0.
        if (std::memcmp(data.data() + offset, "OggS", 4) != 0 || data[offset + 4] != 0) {
            parsed.stop = at("bad capture pattern", offset);
            break;
        }
        const size_t lacingCount = data[offset + 26];
        if (remaining < 27 + lacingCount) {
            parsed.stop = at("truncated lacing", offset);
            break;
        }
        const ByteView lacing = data.subspan(offset + 27, lacingCount);
        size_t body = 0;
        // The body length is the sum of the lacing values, so a page holds at most 255 × 255 body
        // bytes.
        for (uint8_t value : lacing) body += value;
        const size_t length = 27 + lacingCount + body;
        if (remaining < length) {
            parsed.stop = at("truncated body", offset);
            break;
        }
        Bytes page(data.begin() + offset, data.begin() + offset + length);
        // The writer took the checksum with its own field zeroed, so the stored value is compared
        // against a copy with bytes 22 to 25 cleared.
        std::fill(page.begin() + 22, page.begin() + 26, 0);
        if (readLE(data, offset + 22, 4) != OggCRC::checksum(page)) {
            parsed.stop = at("bad CRC", offset);
            break;
        }

        OggPage result;
        result.headerType = data[offset + 5];
        result.granule = static_cast<int64_t>(readLE(data, offset + 6, 8));
        result.serial = static_cast<uint32_t>(readLE(data, offset + 14, 4));
        result.sequence = static_cast<uint32_t>(readLE(data, offset + 18, 4));
        size_t cursor = offset + 27 + lacingCount;
        Bytes packet;
        for (uint8_t value : lacing) {
            packet.insert(packet.end(), data.begin() + cursor, data.begin() + cursor + value);
            cursor += value;
            // A lacing value below 255 closes a packet; for example, values 255, 10, 0 give
            // packets of 265 and 0 bytes.
            if (value < 255) result.packets.push_back(std::exchange(packet, {}));
        }
        // A run of 255s at the page's end leaves an unclosed packet, which is kept as a packet of
        // this page.
        if (!packet.empty()) result.packets.push_back(std::move(packet));

        parsed.pages.push_back(std::move(result));
        parsed.ranges.push_back({offset, offset + length});
        offset += length;
    }
    // After a stop this is the offset of the failed page, so data.size() minus validBytes counts
    // the dropped tail.
    parsed.validBytes = offset;
    return parsed;
}

std::optional<int> OggReader::preSkip(const Parsed& parsed) {
    if (parsed.pages.empty() || parsed.pages.front().packets.empty()) return std::nullopt;
    const Bytes& head = parsed.pages.front().packets.front();
    if (head.size() < 19 || std::memcmp(head.data(), "OpusHead", 8) != 0) return std::nullopt;
    // The pre-skip is bytes 10 and 11 of OpusHead, little-endian.
    return static_cast<int>(readLE(head, 10, 2));
}

std::optional<int64_t> OggReader::decodedFrames(const Parsed& parsed) {
    const std::optional<int> skip = preSkip(parsed);
    // At least three pages are needed: the two header pages and one audio page.
    if (!skip || parsed.pages.size() < 3) return std::nullopt;
    // The result is never negative; for example, granule 48312 with pre-skip 312 gives 48000.
    return std::max<int64_t>(0, parsed.pages.back().granule - *skip);
}

std::optional<OggSalvage::Result> OggSalvage::salvage(ByteView data) {
    const OggReader::Parsed parsed = OggReader::parse(data);
    if (parsed.pages.size() < 3) return std::nullopt;
    const std::optional<int64_t> frames = OggReader::decodedFrames(parsed);
    if (!frames || *frames < 1) return std::nullopt;
    OggPage last = parsed.pages.back();
    last.headerType |= OggPage::eos;
    Result result;
    // Bytes before the last good page are copied unchanged. The last page is re-encoded, which
    // recomputes its checksum for the added flag.
    result.data.assign(data.begin(), data.begin() + parsed.ranges.back().start);
    const Bytes tail = last.encoded();
    result.data.insert(result.data.end(), tail.begin(), tail.end());
    result.frames = *frames;
    result.droppedBytes = data.size() - parsed.validBytes;
    return result;
}

} // namespace morvaglint::recorder
