#pragma once
// Reading chunk files page by page, and turning a torn one into a complete one.
#include "recorder/core/Bytes.h"
#include "recorder/core/Ogg.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

namespace OggReader {

struct ByteRange {
    size_t start = 0; // inclusive
    size_t end = 0;   // exclusive
    bool operator==(const ByteRange&) const = default;
};

struct Parsed {
    std::vector<OggPage> pages;   // every good page, in file order
    std::vector<ByteRange> ranges; // each page's bytes in the input
    size_t validBytes = 0;        // end of the last good page
    // Why the walk stopped before the end ("bad CRC at 4096"); nothing when the whole input is good pages.
    std::optional<std::string> stop;
};

// Walks the pages until the first incomplete or damaged one. Never fails.
Parsed parse(ByteView data);
// From an OpusHead first packet of at least 19 bytes.
std::optional<int> preSkip(const Parsed& parsed);
// 48 kHz samples after the pre-skip; nothing without a pre-skip or an audio page.
std::optional<int64_t> decodedFrames(const Parsed& parsed);

} // namespace OggReader

namespace OggSalvage {

struct Result {
    Bytes data;            // the good pages, the last flagged as the stream's end
    int64_t frames = 0;    // decoded 48 kHz samples in data
    size_t droppedBytes = 0;
};

// Nothing when no audio page survives.
std::optional<Result> salvage(ByteView data);

} // namespace OggSalvage

} // namespace morvaglint::recorder
