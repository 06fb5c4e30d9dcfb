/*
 * Turns Opus packets into an Ogg stream. Pages are serialized with their checksum and passed to a
 * sink. The constructor emits both header pages. append() collects packets in pending_ and flushes
 * all but the newest when the next one would not fit. finish() writes what remains as the
 * end-of-stream page. Granules are running sums of opusPacketSamples() over the packets already
 * sent, so the calls must run constructor, any append(), then one finish().
 */
#include "recorder/core/Ogg.h"

#include "recorder/core/Random.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace morvaglint::recorder {

namespace {

// Each entry i is the register after byte i is shifted into its top byte and stepped eight times,
// most significant bit first.
std::array<uint32_t, 256> makeCRCTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

// Writes the lowest byte first and keeps only the low size bytes of value.
void putLE(Bytes& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

} // namespace

uint32_t OggCRC::checksum(ByteView data) {
    static const std::array<uint32_t, 256> table = makeCRCTable();
    uint32_t crc = 0;
    // Each byte is folded into the register's top byte. An empty view gives 0.
    for (uint8_t byte : data) crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    return crc;
}

int OggPage::segments(const std::vector<Bytes>& packets) {
    int count = 0;
    // A packet always ends on a lacing value below 255, so an exact multiple takes one more value:
    // 255 bytes need 255,0 (2 values), 510 bytes need 3, and 0 bytes need 1.
    for (const Bytes& p : packets) count += static_cast<int>(p.size() / 255) + 1;
    return count;
}

Bytes OggPage::encoded() const {
    const int lacingCount = segments(packets);
    // The count is one byte: a larger page would be silently corrupt.
    if (lacingCount > maxSegments) throw std::invalid_argument("Ogg page needs more than 255 lacing values");
    Bytes out;
    size_t body = 0;
    for (const Bytes& p : packets) body += p.size();
    // 27 bytes is the fixed page header that precedes the lacing values.
    out.reserve(27 + lacingCount + body);
    putText(out, "OggS");
    out.push_back(0);
    out.push_back(headerType);
    putLE(out, static_cast<uint64_t>(granule), 8);
    putLE(out, serial, 4);
    putLE(out, sequence, 4);
    // These are the checksum bytes at offsets 22 to 25. They stay zero while the CRC is taken over
    // the whole page and are overwritten afterwards.
    putLE(out, 0, 4);
    out.push_back(static_cast<uint8_t>(lacingCount));
    for (const Bytes& p : packets) {
        out.insert(out.end(), p.size() / 255, 255);
        out.push_back(static_cast<uint8_t>(p.size() % 255));
    }
    for (const Bytes& p : packets) out.insert(out.end(), p.begin(), p.end());
    const uint32_t crc = OggCRC::checksum(out);
    for (int i = 0; i < 4; ++i) out[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return out;
}

int64_t opusPacketSamples(ByteView packet) {
    if (packet.empty()) return 0;
    // The top five bits of the first byte select the frame size; the low two bits select how the
    // frame count is found.
    const int config = packet[0] >> 3;
    const int code = packet[0] & 3;
    int64_t frameSize;
    if (config < 12) {
        // The low two bits of config index the size table. For example, first byte 0x09 gives
        // config 1 and code 1, so 960 samples × 2 frames = 1920.
        static constexpr int64_t silk[] = {480, 960, 1920, 2880};
        frameSize = silk[config & 3];
    } else if (config < 16) {
        frameSize = (config & 1) ? 960 : 480;
    } else {
        static constexpr int64_t celt[] = {120, 240, 480, 960};
        frameSize = celt[config & 3];
    }
    int64_t frames;
    if (code == 0)
        frames = 1;
    else if (code < 3)
        frames = 2;
    else
        frames = packet.size() < 2 ? 0 : (packet[1] & 0x3F);
    return frameSize * frames;
}

uint32_t newOggSerial() {
    for (;;) {
        std::array<uint8_t, 4> b{};
        fillRandom(b);
        uint32_t serial = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        // A zero draw is retried, so the result is never 0.
        if (serial != 0) return serial;
    }
}

Bytes OggOpusWriter::opusHead(int channels, int preSkip, uint32_t inputRate) {
    Bytes out;
    putText(out, "OpusHead");
    // The fields run version 1, channel count, 16-bit pre-skip and input rate, then a zero gain
    // and mapping family 0: 19 bytes, the minimum OggReader::preSkip accepts.
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(channels));
    putLE(out, static_cast<uint16_t>(preSkip), 2);
    putLE(out, inputRate, 4);
    putLE(out, 0, 2);
    out.push_back(0);
    return out;
}

Bytes OggOpusWriter::opusTags(const std::string& vendor, const std::vector<std::string>& comments) {
    Bytes out;
    putText(out, "OpusTags");
    // Every length is 32-bit little-endian; putLE keeps only the low four bytes of a size.
    putLE(out, vendor.size(), 4);
    putText(out, vendor);
    putLE(out, comments.size(), 4);
    for (const std::string& c : comments) {
        putLE(out, c.size(), 4);
        putText(out, c);
    }
    return out;
}

OggOpusWriter::OggOpusWriter(uint32_t serial, int preSkip, int channels, uint32_t inputRate,
                             const std::string& vendor, const std::vector<std::string>& comments, int pagePackets,
                             OggSink sink)
    : serial_(serial), preSkip_(preSkip), pagePackets_(std::max(pagePackets, 1)), sink_(std::move(sink)) {
    // The headers are sent from inside the constructor, so a throwing sink makes construction
    // throw. They take sequence numbers 0 and 1.
    send(OggPage::bos, 0, {opusHead(channels, preSkip, inputRate)});
    send(0, 0, {opusTags(vendor, comments)});
}

void OggOpusWriter::send(uint8_t headerType, int64_t granule, std::vector<Bytes> packets) {
    const Bytes page = OggPage{headerType, granule, serial_, sequence_, std::move(packets)}.encoded();
    sink_(page);
    // The counter advances only after the sink returns, so a page the sink refused does not
    // consume a sequence number.
    ++sequence_;
}

void OggOpusWriter::append(ByteView packet) {
    if (finished_) throw std::logic_error("Opus packet appended to a finished stream");
    const int packetSegments = static_cast<int>(packet.size() / 255) + 1;
    if (packetSegments > OggPage::maxSegments) throw std::invalid_argument("Opus packet too large for an Ogg page");
    // The page must have room by packet count, and the lacing values of every pending packet plus
    // this one must total at most 255.
    const bool fits = pending_.size() <= static_cast<size_t>(pagePackets_) &&
                      OggPage::segments(pending_) + packetSegments < 256;
    // A flush sends only the older packets and adds their samples to granule_, the granule of the
    // page they end. The newest pending packet is held back to start the next page, with
    // pendingSamples_ reset to its samples.
    if (!fits && !pending_.empty()) {
        Bytes held = std::move(pending_.back());
        pending_.pop_back();
        for (const Bytes& p : pending_) granule_ += opusPacketSamples(p);
        send(0, granule_, std::move(pending_));
        pendingSamples_ = opusPacketSamples(held);
        pending_.clear();
        pending_.push_back(std::move(held));
    }
    pending_.emplace_back(packet.begin(), packet.end());
    pendingSamples_ += opusPacketSamples(packet);
    ++packetCount_;
}

void OggOpusWriter::finish(int64_t totalFrames) {
    if (finished_) throw std::logic_error("Opus stream finished twice");
    finished_ = true;
    // Every append() leaves at least one packet pending, so an empty pending_ means nothing was
    // appended and no end page is written.
    if (pending_.empty()) return;
    // The end granule is cut to the input length plus the pre-skip. For example, granule_ 96000 +
    // pendingSamples_ 960 with totalFrames 96500 and preSkip_ 312 gives min(96960, 96812) = 96812.
    const int64_t granule = std::min(granule_ + pendingSamples_, totalFrames + preSkip_);
    send(OggPage::eos, granule, std::move(pending_));
    pending_.clear();
}

} // namespace morvaglint::recorder
