/*
 * Compares the samples a sink recorded with one stream's probed packets, frame by frame: times,
 * sync, discontinuity and preroll flags, then bytes. Non-H.264 samples must equal the packet
 * bytes. H.264 samples are split at their Annex B start codes and compared with the packet's
 * length-prefixed NAL units, with the prefix size and the expected parameter sets taken from the
 * stream's avcC record. Key frames are then checked for those parameter sets ahead of their first
 * slice.
 */
#include "tests/platform/media/source/deliverycheck.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "streams.h"

namespace mediatest {

namespace {

// These are the H.264 NAL types for SPS and PPS; IsSlice accepts types 1 to 5, the coded slices
// including IDR.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;

bool IsSlice(int type) { return type >= 1 && type <= 5; }

// Reads a big-endian length of lengthSize bytes, then that many bytes. With 4-byte prefixes, 00 00
// 00 02 65 88 gives one unit of type 0x65 & 0x1F = 5. A zero or overrunning length fails and stops
// the split, and trailing bytes shorter than a prefix are ignored.
std::vector<NalUnit> SplitLengthPrefixed(const std::vector<uint8_t>& data, size_t lengthSize) {
    std::vector<NalUnit> units;
    size_t pos = 0;
    while (pos + lengthSize <= data.size()) {
        size_t len = 0;
        for (size_t i = 0; i < lengthSize; ++i) len = (len << 8) | data[pos + i];
        pos += lengthSize;
        if (len == 0 || len > data.size() - pos) {
            ADD_FAILURE() << "bad NAL length in the container's packet";
            break;
        }
        units.push_back({data[pos] & 0x1F, std::vector<uint8_t>(data.begin() + pos, data.begin() + pos + len)});
        pos += len;
    }
    return units;
}

struct AvcConfig {
    size_t lengthSize = 4;
    std::vector<std::vector<uint8_t>> sps;
    std::vector<std::vector<uint8_t>> pps;
};

// ISO/IEC 14496-15 AVCDecoderConfigurationRecord.
AvcConfig ParseAvcC(const std::vector<uint8_t>& c) {
    AvcConfig cfg;
    // The record must start with version 1 and be long enough to reach its SPS count. Otherwise
    // the default 4-byte prefix and empty lists come back along with a failure.
    if (c.size() < 7 || c[0] != 1) {
        ADD_FAILURE() << "no avcC in the container";
        return cfg;
    }
    // The low two bits of byte 4 hold the prefix size minus one, so 3 gives 4-byte prefixes.
    cfg.lengthSize = (c[4] & 3) + 1;
    size_t pos = 5;
    for (auto* list : {&cfg.sps, &cfg.pps}) {
        if (pos >= c.size()) break;
        // The SPS count uses the low five bits of its byte and the PPS count the whole byte. Each
        // entry is a 16-bit big-endian length followed by its bytes, and a truncated entry ends
        // that list.
        const int count = list == &cfg.sps ? (c[pos] & 0x1F) : c[pos];
        ++pos;
        for (int i = 0; i < count && pos + 2 <= c.size(); ++i) {
            const size_t len = (size_t(c[pos]) << 8) | c[pos + 1];
            pos += 2;
            if (len > c.size() - pos) break;
            list->emplace_back(c.begin() + pos, c.begin() + pos + len);
            pos += len;
        }
    }
    return cfg;
}

// SPS and PPS are dropped from both sides before comparing, so parameter sets the source adds in
// band, or a packet already carries, never count as extra units.
std::vector<std::vector<uint8_t>> WithoutParameterSets(const std::vector<NalUnit>& units) {
    std::vector<std::vector<uint8_t>> out;
    for (const NalUnit& u : units) {
        if (u.type != kNalSps && u.type != kNalPps) out.push_back(u.bytes);
    }
    return out;
}

void ExpectH264Sample(const AvcConfig& cfg, const ProbedPacket& packet, const ReceivedSample& sample) {
    bool startsWithCode = false;
    const std::vector<NalUnit> units = SplitAnnexB(sample.data, &startsWithCode);
    EXPECT_TRUE(startsWithCode) << "an Annex B sample begins with a start code";
    EXPECT_EQ(WithoutParameterSets(units), WithoutParameterSets(SplitLengthPrefixed(packet.data, cfg.lengthSize)))
        << "the frame's NAL units, in order";
    // The parameter sets are gathered from the units ahead of the first slice, or from all units
    // if there is no slice. They must equal the avcC lists in count and order.
    if (!packet.key) return;
    auto firstSlice = std::find_if(units.begin(), units.end(), [](const NalUnit& u) { return IsSlice(u.type); });
    std::vector<std::vector<uint8_t>> sps, pps;
    for (auto it = units.begin(); it != firstSlice; ++it) {
        if (it->type == kNalSps) sps.push_back(it->bytes);
        if (it->type == kNalPps) pps.push_back(it->bytes);
    }
    EXPECT_EQ(sps, cfg.sps) << "a key frame carries the SPS before its first slice";
    EXPECT_EQ(pps, cfg.pps) << "a key frame carries the PPS before its first slice";
}

}  // namespace

std::vector<NalUnit> SplitAnnexB(const std::vector<uint8_t>& data, bool* pStartsWithCode) {
    std::vector<size_t> starts;  // first byte after each 00 00 01
    for (size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    *pStartsWithCode = !starts.empty() && (starts[0] == 3 || (starts[0] == 4 && data[0] == 0));
    std::vector<NalUnit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit runs to the next start code, three bytes before the next start, or to the data's
        // end. The extra zero of a 00 00 00 01 code is trimmed below, and a unit left empty is
        // skipped.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        // A zero before the next start code belongs to that start code.
        while (end > starts[k] && data[end - 1] == 0) --end;
        if (end <= starts[k]) continue;
        units.push_back({data[starts[k]] & 0x1F, std::vector<uint8_t>(data.begin() + starts[k], data.begin() + end)});
    }
    return units;
}

void ExpectStreamDelivered(const ProbedFile& probe, int stream, const std::vector<ReceivedSample>& samples,
                           size_t maxMissingAtEnd) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    const ProbedStream& st = probe.streams.at(static_cast<size_t>(stream));
    std::vector<ProbedPacket> packets = probe.PacketsOf(stream);
    // With one frame allowed missing, 9 samples against 10 packets checks the first 9. With 8
    // samples all 10 stay expected and the size check fails, as do more samples than packets.
    if (samples.size() < packets.size() && samples.size() + maxMissingAtEnd >= packets.size()) {
        packets.resize(samples.size());
    }
    ASSERT_EQ(samples.size(), packets.size()) << "one sample per frame of the stream";
    const bool h264 = st.codecName == "h264";
    const bool audio = st.codecType == "audio";
    const AvcConfig cfg = h264 ? ParseAvcC(st.extradata) : AvcConfig{};
    const int64_t origin = probe.Origin();

    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const ProbedPacket& p = packets[i];
        const ReceivedSample& s = samples[i];
        // The presentation time is used if present, else the decode time. A packet without a
        // positive duration must give a start time only.
        const std::optional<int64_t> ts = p.pts ? p.pts : p.dts;
        if (!ts) {
            EXPECT_EQ(s.timeResult, VFW_E_SAMPLE_TIME_NOT_SET);
        } else if (p.duration > 0) {
            EXPECT_EQ(s.timeResult, S_OK);
            EXPECT_EQ(s.start, probe.ToUnits(stream, *ts) - origin);
            EXPECT_EQ(s.stop, probe.ToUnits(stream, *ts + p.duration) - origin);
        } else {
            EXPECT_EQ(s.timeResult, VFW_S_NO_STOP_TIME);
            EXPECT_EQ(s.start, probe.ToUnits(stream, *ts) - origin);
        }
        EXPECT_EQ(s.sync, audio || p.key);
        EXPECT_EQ(s.discontinuity, i == 0);
        EXPECT_FALSE(s.preroll);
        if (h264) {
            ExpectH264Sample(cfg, p, s);
        } else {
            EXPECT_TRUE(s.data == p.data) << "the frame's bytes (" << s.data.size() << " of " << p.data.size() << ")";
        }
        // Audio start times must rise strictly from one sample to the next.
        if (audio && i > 0) {
            EXPECT_GT(s.start, samples[i - 1].start) << "audio times increase";
        }
    }
}

}  // namespace mediatest
