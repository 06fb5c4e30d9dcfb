#pragma once
// Ogg Opus chunk files: pages, their checksum and the one-stream writer.
#include "recorder/core/Bytes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morvaglint::recorder {

// Vendor string of every chunk file's comment header.
inline constexpr const char* chunkVendor = "Morvaglint recorder 0.1.0 (libopus)";

namespace OggCRC {
// CRC-32 of the Ogg framing: polynomial 0x04C11DB7, initial 0, unreflected, no final XOR.
uint32_t checksum(ByteView data);
} // namespace OggCRC

// One page holding whole packets. Value type.
struct OggPage {
    static constexpr uint8_t continued = 1;
    static constexpr uint8_t bos = 2;
    static constexpr uint8_t eos = 4;
    static constexpr int maxSegments = 255;

    uint8_t headerType = 0;
    int64_t granule = 0;
    uint32_t serial = 0;
    uint32_t sequence = 0;
    std::vector<Bytes> packets;

    // Callers keep segments(packets) within maxSegments.
    Bytes encoded() const;
    // Lacing values the packets need.
    static int segments(const std::vector<Bytes>& packets);
    bool operator==(const OggPage&) const = default;
};

// Duration of one Opus packet in 48 kHz samples, from its TOC byte.
int64_t opusPacketSamples(ByteView packet);

// A chunk's stream serial, uniformly in 1...0xFFFFFFFF.
uint32_t newOggSerial();

// Receives every finished page in order; may throw (RecorderIOError in practice).
using OggSink = std::function<void(ByteView page)>;

// Writes one Opus stream as pages of pagePackets packets, never splitting a packet. One thread at a time.
// After a sink failure the writer must not be used again.
class OggOpusWriter {
public:
    // Writes both header pages through the sink at once.
    OggOpusWriter(uint32_t serial, int preSkip, int channels, uint32_t inputRate, const std::string& vendor,
                  const std::vector<std::string>& comments, int pagePackets, OggSink sink);

    // May write one page; the last packet is always held back for the final page.
    void append(ByteView packet);
    // Writes the last page with the end-trimmed granule; nothing when no packet was appended.
    // totalFrames: 48 kHz input samples the stream holds.
    void finish(int64_t totalFrames);

    uint32_t serial() const { return serial_; }
    int preSkip() const { return preSkip_; }
    int pagePackets() const { return pagePackets_; }
    int64_t packetCount() const { return packetCount_; }
    bool finished() const { return finished_; }

    static Bytes opusHead(int channels, int preSkip, uint32_t inputRate);
    static Bytes opusTags(const std::string& vendor, const std::vector<std::string>& comments);

private:
    void send(uint8_t headerType, int64_t granule, std::vector<Bytes> packets);

    uint32_t serial_;
    int preSkip_;
    int pagePackets_;
    OggSink sink_;
    uint32_t sequence_ = 0;
    std::vector<Bytes> pending_;
    int64_t pendingSamples_ = 0;
    int64_t granule_ = 0;
    int64_t packetCount_ = 0;
    bool finished_ = false;
};

} // namespace morvaglint::recorder
