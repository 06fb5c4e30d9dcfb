/*
 * Checks the Ogg page encoder, the Opus packet sample counter and the chunk writer against
 * independent readers: libogg, libopus, libopusfile and the opusinfo tool. readWithLibogg turns
 * encoded bytes back into pages with their lacing tables. Each writer test collects the sink's
 * page buffers, joins them with concat and compares what libogg sees with the expected header
 * pages, packets per page, sequence numbers and granule positions. celtPacket makes synthetic
 * packets that count a fixed 960 samples each, so totals are predictable. The last test uses real
 * libopus output instead and commits it through ChunkStore before reading it back.
 */
#include "recorder/core/Ogg.h"

#include "recorder/core/OggReader.h"
#include "recorder/core/Storage.h"

#include "core/OpusTestStreams.h"
#include "TempDir.h"
#include "core/TestFiles.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <opusfile.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace morvaglint::recorder;
using namespace morvaglint::recorder::testing;
using morvaglint::recorder::fixtures::TempDir;

namespace {

// One page as libogg parsed it: the flags as libogg returns them (nonzero when set), the header
// fields, the packets completed on this page and its raw lacing table.
struct ReadPage {
    int bos, eos, continued;
    int64_t granule;
    uint32_t serial;
    long sequence;
    std::vector<Bytes> packets;
    std::vector<uint8_t> lacing;
};

// Pages and packets as libogg sees them; every page must pass libogg's CRC check.
std::vector<ReadPage> readWithLibogg(ByteView data) {
    // All data goes to the sync layer in one buffer, so ogg_sync_pageout yields each complete page
    // in turn and returns 0 once none is left; a negative result means bytes had to be skipped,
    // and that is treated as a failure.
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char* buffer = ogg_sync_buffer(&sync, long(data.size()));
    std::copy(data.begin(), data.end(), buffer);
    ogg_sync_wrote(&sync, long(data.size()));
    std::vector<ReadPage> pages;
    ogg_stream_state stream;
    bool streamOpen = false;
    ogg_page page;
    for (;;) {
        int r = ogg_sync_pageout(&sync, &page);
        if (r == 0) break;
        if (r < 0) throw std::runtime_error("libogg lost sync");
        // The logical stream takes the serial of the first page; ogg_stream_pagein rejects a later
        // page with a different serial, which ends in the throw below.
        if (!streamOpen) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            streamOpen = true;
        }
        ReadPage p{ogg_page_bos(&page), ogg_page_eos(&page), ogg_page_continued(&page),
                   ogg_page_granulepos(&page), uint32_t(ogg_page_serialno(&page)), ogg_page_pageno(&page), {}, {}};
        // Byte 26 of an Ogg page header is the segment count and the lacing values follow from
        // byte 27, so this copies the table exactly as encoded.
        p.lacing.assign(page.header + 27, page.header + 27 + page.header[26]);
        if (ogg_stream_pagein(&stream, &page) != 0) throw std::runtime_error("libogg refused a page");
        ogg_packet packet;
        // A page sequence gap would show as -1 here: chunk files have none.
        while (ogg_stream_packetout(&stream, &packet) == 1) p.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
        pages.push_back(std::move(p));
    }
    // The stream state exists only if some page was read; for empty input only the sync state is
    // cleared.
    if (streamOpen) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return pages;
}

// Joins the sink's outputs in the order they were written, which is the order they would have in a
// file.
Bytes concat(const std::vector<Bytes>& pages) {
    Bytes out;
    for (const Bytes& p : pages) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The TOC byte makes opusPacketSamples count 960 for every packet built here; a zero size gives an
// empty packet with no TOC.
Bytes celtPacket(size_t size, uint8_t fill = 0x55) {
    Bytes p(size, fill);
    if (size > 0) p[0] = 31 << 3; // CELT, 20 ms, one frame
    return p;
}

// Collects the command's standard output until EOF and stores pclose's result, a wait status, in
// status; a command exiting with 0 leaves status at 0.
std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    status = pclose(pipe);
    return out;
}

} // namespace

TEST(OggCRC, MatchesTheOggChecksum) {
    // The first expectation uses the usual nine-digit check string; an empty input must give 0.
    EXPECT_EQ(OggCRC::checksum(asBytes("123456789")), 0x89A1897Fu);
    EXPECT_EQ(OggCRC::checksum({}), 0u);
    // libogg computes the checksum of our page itself; the two must agree.
    Bytes page = OggPage{OggPage::bos, 7, 99, 3, {Bytes(300, 0xA5), Bytes{1, 2, 3}}}.encoded();
    Bytes copy = page;
    // Views the copy as an ogg_page: the header is 27 fixed bytes plus one lacing byte per segment
    // (count in byte 26), and the body is the rest.
    ogg_page view{copy.data(), 27 + copy[26], copy.data() + 27 + copy[26], long(copy.size()) - 27 - copy[26]};
    // Bytes 22 to 25 hold the CRC. Clearing them and letting libogg write its own checksum into
    // the copy means equality with the original proves both CRCs agree.
    std::fill(copy.begin() + 22, copy.begin() + 26, 0);
    ogg_page_checksum_set(&view);
    EXPECT_EQ(copy, page);
}

TEST(OggPage, LacesPacketsAsTheStandardReaderExpects) {
    // Each case pairs packet sizes with the lacing table libogg must find. A packet takes one 255
    // per full 255 bytes plus a final value below 255, so 300 gives 255, 45, and a packet of
    // exactly 255 bytes needs a terminating 0.
    struct Case { std::vector<size_t> sizes; std::vector<uint8_t> lacing; };
    const Case cases[] = {
        {{0}, {0}},
        {{1}, {1}},
        {{255}, {255, 0}},
        {{510}, {255, 255, 0}},
        {{300, 10}, {255, 45, 10}},
        {{0, 255, 1}, {0, 255, 0, 1}},
        {{254, 256}, {254, 255, 1}},
    };
    for (const auto& c : cases) {
        // Each packet is filled with its index plus one, so a packet placed wrongly on the page
        // fails the packet comparison.
        OggPage page{OggPage::bos, 960, 0xDEADBEEF, 0, {}};
        for (size_t i = 0; i < c.sizes.size(); ++i) page.packets.push_back(Bytes(c.sizes[i], uint8_t(i + 1)));
        EXPECT_EQ(OggPage::segments(page.packets), int(c.lacing.size()));
        const Bytes encoded = page.encoded();
        auto read = readWithLibogg(encoded);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].lacing, c.lacing);
        EXPECT_EQ(read[0].granule, 960);
        EXPECT_EQ(read[0].serial, 0xDEADBEEFu);
        EXPECT_EQ(read[0].sequence, 0);
        EXPECT_TRUE(read[0].bos);
        EXPECT_EQ(read[0].packets, page.packets);
        // The project's own reader must rebuild exactly the page that was encoded, fields and
        // packets alike.
        auto parsed = OggReader::parse(encoded);
        ASSERT_EQ(parsed.pages.size(), 1u);
        EXPECT_EQ(parsed.pages[0], page);
    }
    // 65024 bytes are 254 full segments plus a 254-byte tail, 255 lacing values, the page maximum.
    // 65025 bytes need 255 full segments and a terminating 0, which is 256 values, so encoding
    // must throw.
    EXPECT_EQ(OggPage::segments({Bytes(65024)}), 255);
    EXPECT_THROW(OggPage({0, 0, 1, 0, {Bytes(65025)}}).encoded(), std::invalid_argument);
}

TEST(OpusPacketSamples, AgreesWithLibopusForEveryConfiguration) {
    // An empty packet has no TOC byte and counts 0 samples.
    EXPECT_EQ(opusPacketSamples({}), 0);
    const uint8_t celt20[] = {31 << 3};
    EXPECT_EQ(opusPacketSamples(celt20), 960);
    // Code 1 carries two frames, so the 20 ms configuration gives 2 × 960.
    const uint8_t twoFrames[] = {31 << 3 | 1, 0, 0};
    EXPECT_EQ(opusPacketSamples(twoFrames), 1920);
    // Code 3 needs a frame-count byte after the TOC, and without it the count is 0. With the byte
    // present, 2880 is three frames of 960.
    const uint8_t code3Short[] = {31 << 3 | 3};
    EXPECT_EQ(opusPacketSamples(code3Short), 0);
    const uint8_t code3Count[] = {31 << 3 | 3, 0xC3};
    EXPECT_EQ(opusPacketSamples(code3Count), 2880);
    // Every configuration and code, and for code 3 every frame count from 1 to 48, is compared
    // with libopus's own count at 48 kHz.
    for (int config = 0; config < 32; ++config) {
        for (int code = 0; code < 4; ++code) {
            for (int count = 1; count <= (code == 3 ? 48 : 1); ++count) {
                const uint8_t packet[] = {uint8_t(config << 3 | code), uint8_t(count), 0, 0};
                int expected = opus_packet_get_nb_samples(packet, sizeof packet, 48000);
                if (expected < 0) continue; // longer than 120 ms: not a valid packet
                EXPECT_EQ(opusPacketSamples(packet), expected) << "config " << config << " code " << code;
            }
        }
    }
}

// Constructing the writer alone must push the OpusHead and OpusTags pages through the sink, before
// any audio is appended.
TEST(OggOpusWriter, WritesBothHeaderPagesAtOnce) {
    std::vector<Bytes> pages;
    OggOpusWriter writer(0x01020304, 312, 1, 48000, chunkVendor, chunkComments("remote_audio", "61.25"), 50,
                         [&](ByteView p) { pages.emplace_back(p.begin(), p.end()); });
    ASSERT_EQ(pages.size(), 2u);
    auto read = readWithLibogg(concat(pages));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[0].bos);
    EXPECT_FALSE(read[1].bos);
    EXPECT_EQ(read[0].sequence, 0);
    EXPECT_EQ(read[1].sequence, 1);
    EXPECT_EQ(read[0].granule, 0);
    EXPECT_EQ(read[1].granule, 0);
    EXPECT_EQ(read[1].serial, 0x01020304u);
    // The identification packet is expected byte for byte, with its fields laid out as OpusHead
    // defines them.
    const Bytes head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
    EXPECT_EQ(read[0].packets, std::vector<Bytes>{head});

    // The comment packet is rebuilt by hand. Each string is preceded by its length as a 32-bit
    // little-endian value: the 35-byte vendor string first, then the comment count, then each
    // comment.
    std::string tags = "OpusTags";
    auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) tags.push_back(char(v >> (8 * i))); };
    le32(35);
    tags += "Morvaglint recorder 0.1.0 (libopus)";
    le32(3);
    for (std::string c : {"MORVAGLINT_RECORDING=0f8fad5b-d9cb-469f-a165-70867728950e",
                          "MORVAGLINT_TRACK=remote_audio", "MORVAGLINT_T_START=61.25"}) {
        le32(uint32_t(c.size()));
        tags += c;
    }
    ASSERT_EQ(read[1].packets.size(), 1u);
    EXPECT_EQ(std::string(read[1].packets[0].begin(), read[1].packets[0].end()), tags);
}

TEST(OggOpusWriter, HoldsBackTheLastPacketAndTrimsTheEnd) {
    struct Case {
        int packets;
        int64_t totalFrames;
        std::vector<size_t> audioPages; // packets per audio page
        int64_t lastGranule;
    };
    // Each last granule is the smaller of pre-skip plus totalFrames and the samples the packets
    // hold. One packet with 500 frames ends at 500 + 312 = 812, while with 960 frames 1272 exceeds
    // 960 and the granule stays 960. Page splits show the held-back last packet: 51 packets make
    // one page of 51, 52 make 50 and 2, and 101 make 50 and 51.
    const Case cases[] = {
        {0, 0, {}, 0},
        {1, 500, {1}, 812},
        {1, 960, {1}, 960},
        {2, 1000, {2}, 1312},
        {51, 51 * 960, {51}, 51 * 960},
        {52, 52 * 960, {50, 2}, 52 * 960},
        {101, 100 * 960 + 17, {50, 51}, 100 * 960 + 17 + 312},
        {1501, 1440000, {}, 1440312},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> pages;
        OggOpusWriter writer(77, 312, 1, 48000, chunkVendor, {}, 50,
                             [&](ByteView p) { pages.emplace_back(p.begin(), p.end()); });
        // Sizes run from 40 to 46 bytes, and every packet still counts 960 samples.
        for (int i = 0; i < c.packets; ++i) writer.append(celtPacket(40 + i % 7));
        EXPECT_EQ(writer.packetCount(), c.packets);
        writer.finish(c.totalFrames);
        EXPECT_TRUE(writer.finished());
        auto read = readWithLibogg(concat(pages));
        std::vector<size_t> audioPages;
        // Pages 0 and 1 are the header pages, so audio pages start at index 2.
        for (size_t i = 2; i < read.size(); ++i) audioPages.push_back(read[i].packets.size());
        // The 1501-packet case is checked by shape: 29 pages of 50, then 51 on the last, which
        // makes 32 pages with the two headers.
        if (c.packets == 1501) {
            EXPECT_EQ(read.size(), 32u);
            EXPECT_EQ(audioPages.back(), 51u);
            for (size_t i = 0; i + 1 < audioPages.size(); ++i) EXPECT_EQ(audioPages[i], 50u);
        } else {
            EXPECT_EQ(audioPages, c.audioPages) << c.packets;
        }
        int64_t samples = 0;
        for (size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].sequence, long(i));
            EXPECT_FALSE(read[i].continued);
            // Only the final page carries end-of-stream, and only when audio was written; with no
            // packets, no page has it.
            EXPECT_EQ(bool(read[i].eos), c.packets > 0 && i + 1 == read.size()) << c.packets << " page " << i;
            if (i < 2) continue;
            // Intermediate audio pages carry the running total at 960 per packet, with no pre-skip
            // or trim. Only the last page is compared with the case's granule.
            samples += 960 * int64_t(read[i].packets.size());
            if (i + 1 < read.size()) {
                EXPECT_EQ(read[i].granule, samples);
            }
        }
        EXPECT_EQ(read.back().granule, c.lastGranule) << c.packets;
    }
}

TEST(OggOpusWriter, WritesAPageOnlyWhenTheNextPacketArrives) {
    std::vector<Bytes> pages;
    OggOpusWriter writer(1, 312, 1, 48000, chunkVendor, {}, 50,
                         [&](ByteView p) { pages.emplace_back(p.begin(), p.end()); });
    // After 51 appends only the two header pages exist: the first 50 packets are not written out
    // yet, though they fill a page.
    for (int i = 0; i < 51; ++i) writer.append(celtPacket(60));
    EXPECT_EQ(pages.size(), 2u);
    // The 52nd packet releases the first audio page. Its granule 48000 is 50 × 960, and its
    // sequence 2 follows the two headers.
    writer.append(celtPacket(60));
    ASSERT_EQ(pages.size(), 3u);
    auto page = OggReader::parse(pages[2]).pages.at(0);
    EXPECT_EQ(page.packets.size(), 50u);
    EXPECT_EQ(page.granule, 48000);
    EXPECT_EQ(page.sequence, 2u);
}

TEST(OggOpusWriter, ClosesAPageBeforeTheLacingLimit) {
    // 1000-byte packets need 4 lacing values each: 62 of them fill 248 of the 255.
    std::vector<Bytes> pages;
    // With 100 packets per page allowed, the lacing table and not the packet count decides where
    // pages close: 3 × 62 + 14 = 200 packets.
    OggOpusWriter writer(1, 312, 1, 48000, chunkVendor, {}, 100,
                         [&](ByteView p) { pages.emplace_back(p.begin(), p.end()); });
    for (int i = 0; i < 200; ++i) writer.append(celtPacket(1000, uint8_t(i)));
    writer.finish(200 * 960);
    auto read = readWithLibogg(concat(pages));
    std::vector<size_t> counts;
    size_t total = 0;
    for (size_t i = 2; i < read.size(); ++i) {
        counts.push_back(read[i].packets.size());
        total += read[i].packets.size();
        EXPECT_LE(read[i].lacing.size(), 255u);
        for (const Bytes& p : read[i].packets) EXPECT_EQ(p.size(), 1000u);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{62, 62, 62, 14}));
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(read.back().granule, 200 * 960);
}

TEST(OggOpusWriter, PassesSinkFailuresUp) {
    // With one packet per page, calls 0 and 1 happen in the constructor and calls 2 and 3 when the
    // second and third packets arrive. failAt thus covers failures in both the constructor and
    // append.
    for (int failAt : {0, 1, 2, 3}) {
        int calls = 0;
        auto sink = [&](ByteView) {
            if (calls++ == failAt) throw RecorderIOError("write .open-local_mic-x.ogg.tmp", ENOSPC);
        };
        try {
            OggOpusWriter writer(1, 312, 1, 48000, chunkVendor, {}, 1, sink);
            for (int i = 0; i < 3; ++i) writer.append(celtPacket(10));
            writer.finish(3 * 960);
            ADD_FAILURE() << "no failure at page " << failAt;
        } catch (const RecorderIOError& e) {
            EXPECT_TRUE(e.isDiskFull());
            // calls equals failAt + 1, so no sink call follows the one that threw, and the error
            // reaches the caller as a RecorderIOError that still reports a full disk.
            EXPECT_EQ(calls, failAt + 1);
        }
    }
}

TEST(OggOpusWriter, SerialsAreNeverZero) {
    std::vector<uint32_t> serials;
    // The 64 serials must be nonzero and pairwise distinct; sorting puts any duplicates side by
    // side for std::unique to find.
    for (int i = 0; i < 64; ++i) serials.push_back(newOggSerial());
    for (uint32_t s : serials) EXPECT_NE(s, 0u);
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end());
}

// A 30 s chunk from libopus through the chunk file, read back by libopusfile and opusinfo.
TEST(OggOpusWriter, ThirtySecondChunkIsAValidOpusFile) {
    // 1440000 frames are 30 s at 48 kHz. With the 312-sample look-ahead the encoder runs until
    // 1440312 samples are covered, which needs ceil(1440312 / 960) = 1501 packets.
    const EncodedTone tone = encodeTone(1440000);
    ASSERT_EQ(tone.preSkip, 312);
    ASSERT_EQ(tone.packets.size(), 1501u);

    TempDir dir;
    ChunkStore store(dir.path / "chunks");
    auto file = store.open(TrackID::localMic);
    OggOpusWriter writer(newOggSerial(), tone.preSkip, 1, 48000, chunkVendor, chunkComments("local_mic", "30.0"), 50,
                         [&](ByteView page) { file->write(page); });
    for (const Bytes& p : tone.packets) writer.append(p);
    writer.finish(tone.frames);
    const auto path = store.finalURL(TrackID::localMic, 1);
    auto committed = file->commit(path);
    const Bytes data = readBytes(path);
    EXPECT_EQ(committed.bytes, int64_t(data.size()));
    EXPECT_EQ(committed.sha256, ChunkStore::sha256(path));

    auto pages = readWithLibogg(data);
    ASSERT_EQ(pages.size(), 32u);
    EXPECT_EQ(pages.back().packets.size(), 51u);
    // The last granule is pre-skip plus frames, 1440312, below the 1501 × 960 = 1440960 samples
    // the packets hold.
    EXPECT_EQ(pages.back().granule, 1440312);
    EXPECT_TRUE(pages.back().eos);

    int error = 0;
    std::unique_ptr<OggOpusFile, decltype(&op_free)> of(op_open_file(path.c_str(), &error), op_free);
    ASSERT_TRUE(of) << error;
    // libopusfile subtracts the pre-skip from the final granule, so the playable length is exactly
    // the 1440000 input samples.
    EXPECT_EQ(op_pcm_total(of.get(), -1), 1440000);
    const OpusHead* head = op_head(of.get(), -1);
    EXPECT_EQ(head->channel_count, 1);
    EXPECT_EQ(head->pre_skip, 312u);
    EXPECT_EQ(head->input_sample_rate, 48000u);
    const OpusTags* tags = op_tags(of.get(), -1);
    EXPECT_STREQ(tags->vendor, "Morvaglint recorder 0.1.0 (libopus)");
    ASSERT_EQ(tags->comments, 3);
    EXPECT_STREQ(opus_tags_query(tags, "MORVAGLINT_TRACK", 0), "local_mic");
    EXPECT_STREQ(opus_tags_query(tags, "MORVAGLINT_T_START", 0), "30.0");
    // 5760 samples is the longest Opus packet (120 ms at 48 kHz), enough for any single read.
    // op_read_float returns 0 at the end and a negative code on error.
    std::vector<float> pcm(5760);
    int64_t decoded = 0;
    for (int n; (n = op_read_float(of.get(), pcm.data(), int(pcm.size()), nullptr)) != 0;) {
        ASSERT_GT(n, 0) << "decode error " << n;
        decoded += n;
    }
    EXPECT_EQ(decoded, 1440000);

    int status = 0;
    // Stderr is merged into the report, so any warning opusinfo prints is caught along with its
    // summary lines.
    std::string report = run("opusinfo '" + path.string() + "' 2>&1", status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("WARNING"), std::string::npos) << report;
    EXPECT_NE(report.find("Pre-skip: 312"), std::string::npos) << report;
    EXPECT_NE(report.find("Playback length: 0m:30.000s"), std::string::npos) << report;
}
