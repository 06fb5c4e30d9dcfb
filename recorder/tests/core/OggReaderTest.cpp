/*
 * Tests OggReader, which splits Ogg data into pages and byte ranges and stops at the first
 * malformed page, and OggSalvage, which keeps the valid prefix and ends the stream there. An
 * encoded three-second tone, built once and shared, is cut, corrupted or extended per case. Each
 * case checks the stop message, validBytes, the salvaged frame count and the dropped bytes, and
 * libopusfile's own decoded length serves as an independent check on the salvaged output.
 */
#include "recorder/core/OggReader.h"

#include "core/OpusTestStreams.h"

#include <gtest/gtest.h>
#include <opusfile.h>

#include <memory>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;

namespace {

// 3 s of audio: two header pages, two audio pages of 50 packets and a last page of 51.
const EncodedTone& threeSeconds() {
    // Static, so the tone is encoded only once across all tests.
    static const EncodedTone tone = encodeTone(144000);
    return tone;
}

// Decoded length as libopusfile sees it; -1 when it cannot open the data.
int64_t opusfileSamples(const Bytes& data) {
    int error = 0;
    // op_open_memory returns null when it cannot open the data, and the unique_ptr frees the
    // handle with op_free. Passing -1 to op_pcm_total asks for the length over all links.
    std::unique_ptr<OggOpusFile, decltype(&op_free)> of(op_open_memory(data.data(), data.size(), &error), op_free);
    if (!of) return -1;
    return op_pcm_total(of.get(), -1);
}

Bytes cut(const Bytes& data, size_t length) { return Bytes(data.begin(), data.begin() + length); }

} // namespace

TEST(OggReader, CompleteChunkParsesWholeAndSalvagesToItself) {
    const Bytes file = chunkBytes(threeSeconds());
    const auto parsed = OggReader::parse(file);
    EXPECT_EQ(parsed.stop, std::nullopt);
    EXPECT_EQ(parsed.validBytes, file.size());
    ASSERT_EQ(parsed.pages.size(), 5u);
    ASSERT_EQ(parsed.ranges.size(), 5u);
    // The page ranges must tile the file with no space between pages, from byte 0 to the end.
    EXPECT_EQ(parsed.ranges.front().start, 0u);
    for (size_t i = 1; i < parsed.ranges.size(); ++i) EXPECT_EQ(parsed.ranges[i].start, parsed.ranges[i - 1].end);
    EXPECT_EQ(parsed.ranges.back().end, file.size());
    // The last granule is 144312, which is 144000 frames plus the 312-frame pre-skip;
    // decodedFrames returns the difference.
    EXPECT_EQ(parsed.pages.back().granule, 144312);
    EXPECT_EQ(OggReader::preSkip(parsed), 312);
    EXPECT_EQ(OggReader::decodedFrames(parsed), 144000);

    // A stream that is already complete salvages to the same bytes, with nothing dropped.
    auto salvaged = OggSalvage::salvage(file);
    ASSERT_TRUE(salvaged);
    EXPECT_EQ(salvaged->data, file);
    EXPECT_EQ(salvaged->frames, 144000);
    EXPECT_EQ(salvaged->droppedBytes, 0u);
}

TEST(OggReader, StopsAtTheFirstBadPageAndSalvageEndsTheStreamBeforeIt) {
    const Bytes file = chunkBytes(threeSeconds());
    const auto whole = OggReader::parse(file);
    const size_t second = whole.ranges[3].start; // the second audio page
    // Byte 26 of a page header is its segment count, so the body starts at 27 + lacing.
    const size_t secondLacing = file[second + 26];
    const size_t end = file.size();
    struct Case {
        const char* name;
        Bytes data;
        std::string stop;     // "" when none
        size_t validBytes;
        int64_t frames;       // of the salvaged file
    };
    Bytes badCRC = file;
    // One bit is flipped 40 bytes into the page body, so only the checksum can catch it.
    badCRC[second + 27 + secondLacing + 40] ^= 0x01;
    Bytes badCapture = file;
    // Changing the version byte at offset 4 is reported as a bad capture pattern.
    badCapture[second + 4] = 1; // stream structure version
    Bytes garbage = file;
    garbage.insert(garbage.end(), 40, 'x');
    Bytes shortGarbage = file;
    shortGarbage.insert(shortGarbage.end(), 26, 'x');
    const Case cases[] = {
        {"at a page boundary", cut(file, second), "", second, 48000 - 312},
        {"mid-header", cut(file, second + 10), "truncated header at " + std::to_string(second), second, 48000 - 312},
        {"mid-lacing", cut(file, second + 28), "truncated lacing at " + std::to_string(second), second, 48000 - 312},
        {"mid-body", cut(file, second + 27 + secondLacing + 100), "truncated body at " + std::to_string(second),
         second, 48000 - 312},
        {"changed byte", badCRC, "bad CRC at " + std::to_string(second), second, 48000 - 312},
        {"bad version", badCapture, "bad capture pattern at " + std::to_string(second), second, 48000 - 312},
        {"trailing garbage", garbage, "bad capture pattern at " + std::to_string(end), end, 144000},
        {"short trailing garbage", shortGarbage, "truncated header at " + std::to_string(end), end, 144000},
    };
    for (const auto& c : cases) {
        const auto parsed = OggReader::parse(c.data);
        EXPECT_EQ(parsed.stop.value_or(""), c.stop) << c.name;
        EXPECT_EQ(parsed.validBytes, c.validBytes) << c.name;

        auto salvaged = OggSalvage::salvage(c.data);
        ASSERT_TRUE(salvaged) << c.name;
        EXPECT_EQ(salvaged->frames, c.frames) << c.name;
        EXPECT_EQ(salvaged->droppedBytes, c.data.size() - c.validBytes) << c.name;
        EXPECT_EQ(salvaged->data.size(), c.validBytes) << c.name;
        // Everything before the last kept page is kept byte for byte.
        const auto kept = OggReader::parse(salvaged->data);
        EXPECT_EQ(kept.stop, std::nullopt) << c.name;
        EXPECT_TRUE(std::equal(salvaged->data.begin(), salvaged->data.begin() + kept.ranges.back().start,
                               c.data.begin()))
            << c.name;
        // Salvage marks the last kept page with the end-of-stream flag.
        EXPECT_EQ(kept.pages.back().headerType & OggPage::eos, OggPage::eos) << c.name;
        EXPECT_EQ(opusfileSamples(salvaged->data), c.frames) << c.name;
    }
}

TEST(OggReader, AcceptsAnyWellFormedPage) {
    // Only structure and checksums are judged: a page of another stream still counts.
    Bytes file = chunkBytes(threeSeconds());
    const size_t length = file.size();
    // Serial 42 differs from the tone's own stream, yet the page is accepted as the sixth page.
    const Bytes foreign = OggPage{0, 5, 42, 9, {Bytes{1, 2, 3}}}.encoded();
    file.insert(file.end(), foreign.begin(), foreign.end());
    const auto parsed = OggReader::parse(file);
    EXPECT_EQ(parsed.stop, std::nullopt);
    ASSERT_EQ(parsed.pages.size(), 6u);
    EXPECT_EQ(parsed.pages.back(), (OggPage{0, 5, 42, 9, {Bytes{1, 2, 3}}}));
    EXPECT_EQ(parsed.ranges.back(), (OggReader::ByteRange{length, file.size()}));
}

TEST(OggReader, SplitsPacketsByLacing) {
    // A table ending on 255 leaves an unfinished packet, taken as one more packet of the page.
    Bytes page = OggPage{0, 0, 1, 0, {Bytes{7}, Bytes(255, 8)}}.encoded();
    page[26] = 2; // lacing 1, 255, 0 becomes 1, 255
    page.erase(page.begin() + 29);
    // The CRC field (bytes 22 to 25) must be zero while the checksum is computed, and the result
    // is then stored low byte first.
    std::fill(page.begin() + 22, page.begin() + 26, 0);
    const uint32_t crc = OggCRC::checksum(page);
    for (int i = 0; i < 4; ++i) page[22 + i] = uint8_t(crc >> (8 * i));
    auto parsed = OggReader::parse(page);
    ASSERT_EQ(parsed.pages.size(), 1u) << parsed.stop.value_or("");
    EXPECT_EQ(parsed.pages[0].packets, (std::vector<Bytes>{Bytes{7}, Bytes(255, 8)}));

    // Empty packets still count, so two empty packets and one of a single byte make three.
    parsed = OggReader::parse(OggPage{0, 0, 1, 0, {Bytes{}, Bytes{}, Bytes{1}}}.encoded());
    ASSERT_EQ(parsed.pages.size(), 1u);
    EXPECT_EQ(parsed.pages[0].packets.size(), 3u);
}

TEST(OggSalvage, NothingWorthKeeping) {
    const Bytes file = chunkBytes(threeSeconds());
    const auto whole = OggReader::parse(file);
    const size_t firstAudio = whole.ranges[2].start;

    // Replaces the first header page with a beginning-of-stream page carrying the given head, then
    // appends the original data from the second page on.
    auto withHead = [&](Bytes head) {
        OggPage first{OggPage::bos, 0, 1, 0, {std::move(head)}};
        Bytes out = first.encoded();
        out.insert(out.begin() + out.size(), file.begin() + whole.ranges[1].start, file.end());
        return out;
    };
    struct Case { const char* name; Bytes data; };
    Bytes badMagic = OggOpusWriter::opusHead(1, 312, 48000);
    badMagic[7] = 'X';
    Bytes shortHead = OggOpusWriter::opusHead(1, 312, 48000);
    shortHead.pop_back();
    // One packet and nothing to play: the last granule is not above the pre-skip.
    Bytes silent;
    {
        OggOpusWriter writer(1, 312, 1, 48000, chunkVendor, {}, 50,
                             [&](ByteView p) { silent.insert(silent.end(), p.begin(), p.end()); });
        writer.append(threeSeconds().packets[0]);
        writer.finish(0);
    }
    const Case cases[] = {
        {"empty", {}},
        {"headers and part of an audio page", cut(file, firstAudio + 50)},
        {"headers only", cut(file, firstAudio)},
        {"not an OpusHead", withHead(badMagic)},
        {"OpusHead too short", withHead(shortHead)},
        {"nothing after the pre-skip", silent},
    };
    // In every case salvage finds nothing to keep, so it returns an empty result.
    for (const auto& c : cases) EXPECT_FALSE(OggSalvage::salvage(c.data)) << c.name;

    const auto empty = OggReader::parse({});
    EXPECT_TRUE(empty.pages.empty());
    EXPECT_EQ(empty.validBytes, 0u);
    EXPECT_EQ(empty.stop, std::nullopt);
    // A silent stream has 0 decodable frames rather than none. A short or wrong head leaves
    // preSkip or decodedFrames empty, and so does a stream that ends before any audio page.
    EXPECT_EQ(OggReader::decodedFrames(OggReader::parse(silent)), 0);
    EXPECT_EQ(OggReader::preSkip(OggReader::parse(withHead(shortHead))), std::nullopt);
    EXPECT_EQ(OggReader::decodedFrames(OggReader::parse(withHead(badMagic))), std::nullopt);
    EXPECT_EQ(OggReader::decodedFrames(OggReader::parse(cut(file, firstAudio))), std::nullopt);
}
