#pragma once
// Real Opus packets from libopus and chunk files built from them, for reading back with independent readers.
#include "recorder/core/Ogg.h"

#include <opus.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace morvaglint::recorder::testing {

struct EncodedTone {
    std::vector<Bytes> packets;
    int64_t frames = 0; // input samples, without the flush
    int preSkip = 0;
};

// A 440 Hz tone at 48 kHz, 20 ms packets at 32 kbit/s, zero-padded until the look-ahead is flushed.
inline EncodedTone encodeTone(int64_t frames) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
    EncodedTone tone{{}, frames, lookahead};
    std::vector<float> pcm(960);
    unsigned char packet[1500];
    for (int64_t done = 0; done < frames + lookahead; done += 960) {
        for (int i = 0; i < 960; ++i) {
            int64_t n = done + i;
            pcm[i] = n < frames ? 0.1f * std::sin(2 * M_PI * 440.0 * double(n) / 48000.0) : 0.0f;
        }
        int size = opus_encode_float(enc, pcm.data(), 960, packet, sizeof packet);
        if (size < 0) throw std::runtime_error("opus_encode_float failed");
        tone.packets.emplace_back(packet, packet + size);
    }
    opus_encoder_destroy(enc);
    return tone;
}

inline std::vector<std::string> chunkComments(const std::string& track, const std::string& tStart) {
    return {"MORVAGLINT_RECORDING=0f8fad5b-d9cb-469f-a165-70867728950e", "MORVAGLINT_TRACK=" + track,
            "MORVAGLINT_T_START=" + tStart};
}

// A whole chunk file in memory.
inline Bytes chunkBytes(const EncodedTone& tone, int pagePackets = 50, uint32_t serial = 0x1234ABCD) {
    Bytes out;
    OggOpusWriter writer(serial, tone.preSkip, 1, 48000, chunkVendor, chunkComments("local_mic", "0.0"), pagePackets,
                         [&](ByteView page) { out.insert(out.end(), page.begin(), page.end()); });
    for (const Bytes& p : tone.packets) writer.append(p);
    writer.finish(tone.frames);
    return out;
}

} // namespace morvaglint::recorder::testing
