// What the multiplexer writes: the first header group, the interleaving of
// the inputs, the sample records and their times, messages, sequence
// numbers, and how packets are cut into time-stamped output samples.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "tests/netmux/muxfixture.h"
#include "interfaces/netpacket.h"

namespace muxtest {
namespace {

using Bytes = std::vector<uint8_t>;

using PacketWriter = MuxFixture;

// The expected output is 3 header-group packets (header plus one descriptor per input), then the 9
// samples, then one end-of-stream packet. That is 13 packets, with sequences 0 to 12.
TEST_F(PacketWriter, FirstHeaderGroupThenSamplesInStartOrderTiesToTheLowerInput) {
    const CMediaType video = VideoType(0);
    const CMediaType audio = AudioType(16000);
    SourceFilter* pVideo = AddSource(video);
    SourceFilter* pAudio = AddSource(audio);
    AddSink();
    ASSERT_EQ(Pause(), S_OK);

    struct Sent {
        int stream;
        REFERENCE_TIME start, stop;
        bool sync;
        size_t cb;
        BYTE seed;
    };
    std::vector<Sent> sent;
    // Sizes and pattern seeds differ for every sample, so a payload compare also catches
    // reordering.
    for (int i = 0; i < 3; ++i) sent.push_back({0, i * 40000LL, i * 40000LL + 40000, i == 0, 300u + i, (BYTE)(10 + i)});
    for (int i = 0; i < 6; ++i) sent.push_back({1, i * 20000LL, i * 20000LL + 20000, false, 64u + i, (BYTE)(50 + i)});
    for (const Sent& s : sent) {
        SourceFilter* pSource = s.stream == 0 ? pVideo : pAudio;
        ASSERT_EQ(pSource->Deliver(Timed(s.cb, s.start, s.stop, s.sync, s.seed)), S_OK);
    }
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_EQ(pAudio->DeliverEndOfStream(), S_OK);
    // Only one end-of-stream packet is expected after both inputs end, and it is the last packet.
    ASSERT_TRUE(m_sink->WaitForEndOfStream());

    std::vector<streamreader::Packet> packets = Packets();
    ASSERT_EQ(packets.size(), 3 + sent.size() + 1);
    // The sequence is the packet's index truncated to 8 bits.
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].sequence, (uint8_t)i);

    streamreader::StreamHeader header;
    ASSERT_EQ(packets[0].type, kStreamHeader);
    ASSERT_TRUE(streamreader::ReadStreamHeader(packets[0], &header));
    EXPECT_EQ(header.streamCount, 2);
    EXPECT_EQ(header.reserved1, 1);
    EXPECT_EQ(header.baseTime, 0);
    EXPECT_TRUE(header.reservedZero);

    const CMediaType* types[] = {&video, &audio};
    const int typeFlags[] = {2, 1};
    for (int i = 0; i < 2; ++i) {
        streamreader::StreamDescriptor d;
        ASSERT_EQ(packets[1 + i].type, kStreamDescriptor);
        ASSERT_TRUE(streamreader::ReadStreamDescriptor(packets[1 + i], &d));
        EXPECT_EQ(d.streamIndex, i);
        EXPECT_EQ(d.typeFlags, typeFlags[i]);
        EXPECT_EQ(d.majortype, types[i]->majortype);
        EXPECT_EQ(d.subtype, types[i]->subtype);
        EXPECT_EQ(d.formattype, types[i]->formattype);
        EXPECT_EQ(d.sampleSize, (int32_t)types[i]->lSampleSize);
        // The buffer size is the cbBuffer that AddSource defaults to.
        EXPECT_EQ(d.bufferSize, 65536);
        EXPECT_EQ(d.format, Bytes(types[i]->pbFormat, types[i]->pbFormat + types[i]->cbFormat));
    }

    // The expected order sorts by start, and a tie goes to the lower stream. At 0 the video comes
    // before the audio, at 20000 the audio is alone, and at 40000 the video again leads.
    std::stable_sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) {
        return std::tie(a.start, a.stream) < std::tie(b.start, b.stream);
    });
    for (size_t i = 0; i < sent.size(); ++i) {
        streamreader::Sample s;
        ASSERT_EQ(packets[3 + i].type, kSamplePacket);
        ASSERT_TRUE(streamreader::ReadSample(packets[3 + i], &s));
        EXPECT_EQ(s.streamIndex, sent[i].stream) << i;
        EXPECT_EQ(s.start, sent[i].start) << i;
        EXPECT_EQ(s.duration, sent[i].stop - sent[i].start) << i;
        // Audio is always a sync point; both carry their own times.
        const int sync = (sent[i].sync || sent[i].stream == 1) ? 0x04 : 0;
        // Every sample here carries both times, so bits 0x08 and 0x10 are set throughout.
        EXPECT_EQ(s.flags, sync | 0x08 | 0x10) << i;
        EXPECT_EQ(s.data, Pattern(sent[i].cb, sent[i].seed)) << i;
    }
    EXPECT_EQ(packets.back().type, kEndOfStream);
    EXPECT_TRUE(packets.back().payload.empty());
}

// 2 Mbit/s is 250000 bytes/s. So 10000 bytes last 0.04 s, which is 400000 units, and untimed
// samples start at 0, 400000 and 800000 with no time bits.
TEST_F(PacketWriter, UntimedSamplesFollowTheFormatBitRate) {
    AddSource(VideoType(2000000));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m_sources[0].ref->get()->Deliver(Untimed(10000)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(3));
    std::vector<streamreader::Sample> samples = SamplePackets();
    ASSERT_EQ(samples.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(samples[i].start, 400000 * i);
        EXPECT_EQ(samples[i].duration, 0);
        EXPECT_EQ(samples[i].flags & 0x18, 0);
    }
}

// At 16000 bytes/s, 3200 bytes last 2000000 units. The starts run 5000000, 7000000, then 9000000,
// and only the first sample carries its own start.
TEST_F(PacketWriter, StartOnlyAudioAdvancesByItsByteRateAndIsASyncPoint) {
    SourceFilter* pAudio = AddSource(AudioType(16000));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    OutgoingSample first = Timed(3200, 5000000, 0);
    first.times = OutgoingSample::kStartOnly;
    ASSERT_EQ(pAudio->Deliver(first), S_OK);
    ASSERT_EQ(pAudio->Deliver(Untimed(3200)), S_OK);
    // No bytes: nothing queued, and the expected time stays.
    ASSERT_EQ(pAudio->Deliver(Untimed(0)), S_OK);
    ASSERT_EQ(pAudio->Deliver(Untimed(100)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(3));
    std::vector<streamreader::Sample> samples = SamplePackets();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].start, 5000000);
    EXPECT_EQ(samples[0].flags, 0x04 | 0x08 | 0x10);
    EXPECT_EQ(samples[1].start, 7000000);
    EXPECT_EQ(samples[1].flags, 0x04);
    EXPECT_EQ(samples[2].start, 9000000);
}

// With no rate the expected time cannot advance, so both untimed samples start at the timed stop,
// 600.
TEST_F(PacketWriter, WithoutARateUntimedSamplesStartWhereTheLastTimedOneStopped) {
    SourceFilter* pVideo = AddSource(TypeWithoutFormat(MEDIATYPE_Video, MEDIASUBTYPE_MJPG));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(100, 500, 600)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Untimed(100)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Untimed(100)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(3));
    std::vector<streamreader::Sample> samples = SamplePackets();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].start, 500);
    EXPECT_EQ(samples[0].duration, 100);
    EXPECT_EQ(samples[1].start, 600);
    EXPECT_EQ(samples[2].start, 600);
}

// The duration comes from the stamped times (50), not from 10000 bytes at 2 Mbit/s, and the next
// untimed sample starts at the stop, 150.
TEST_F(PacketWriter, ASampleWithBothTimesIgnoresTheBitRate) {
    SourceFilter* pVideo = AddSource(VideoType(2000000));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(10000, 100, 150)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Untimed(10)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(2));
    std::vector<streamreader::Sample> samples = SamplePackets();
    EXPECT_EQ(samples[0].duration, 50);
    EXPECT_EQ(samples[1].start, 150);
}

TEST_F(PacketWriter, ASampleReceivedWhileFlushingUsesItsOwnTimes) {
    // 8 Mbit/s: 1000 bytes last 10000 units.
    SourceFilter* pVideo = AddSource(VideoType(8000000));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(100, 1000000, 2000000)), S_OK);
    ASSERT_EQ(pVideo->DeliverBeginFlush(), S_OK);
    OutgoingSample flushed = Timed(1000, 5000000, 0);
    flushed.times = OutgoingSample::kStartOnly;
    ASSERT_TRUE(SUCCEEDED(pVideo->Deliver(flushed)));
    ASSERT_EQ(pVideo->DeliverEndFlush(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Untimed(10)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(3));
    // The sample that got through during the flush still moves the expected time. Its 1000 bytes
    // add 10000 units, so the next start is 5010000.
    std::vector<streamreader::Sample> samples = SamplePackets();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[1].start, 5000000);
    // Not 2000000, the stop of the sample before the flush.
    EXPECT_EQ(samples[2].start, 5010000);
}

TEST_F(PacketWriter, MessagesMatchTheWorkedExample) {
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    BSTR x = SysAllocString(u"x");
    BSTR a = SysAllocString(u"A");
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(m_mux->WriteMessage(x), S_OK);
    EXPECT_EQ(m_mux->WriteMessage(a), S_OK);
    EXPECT_EQ(m_mux->WriteMessage(empty), S_OK);
    // A null string is rejected and writes nothing, which leaves three output samples.
    EXPECT_EQ(m_mux->WriteMessage(nullptr), E_POINTER);
    SysFreeString(x);
    SysFreeString(a);
    SysFreeString(empty);

    std::vector<OutSample> samples = m_sink->Samples();
    ASSERT_EQ(samples.size(), 3u);
    const Bytes letterA = {0x5A, 0x4B, 0x53, 0x46, 0x04, 0x01, 0x02, 0x00, 0x00, 0x00, 0x78, 0x41, 0x00, 0xF2, 0x23};
    EXPECT_EQ(samples[1].bytes, letterA);
    // An empty message is an 11-byte packet. Byte 4 matches kMessage, byte 5 is its sequence (the
    // third packet, so 2), and byte 10 is the CRC-8 of the 10 bytes before it.
    ASSERT_EQ(samples[2].bytes.size(), 11u);
    EXPECT_EQ(samples[2].bytes[4], 0x04);
    EXPECT_EQ(samples[2].bytes[5], 0x02);
    EXPECT_EQ(samples[2].bytes[10], streamreader::Crc8(samples[2].bytes.data(), 10));
}

TEST_F(PacketWriter, SequenceWrapsAndRunsOnAcrossStopAndPause) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(10, 0, 10, true)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(1));  // sequences 0, 1, 2
    BSTR text = SysAllocString(u"m");
    // The 253 messages take sequences 3 to 255, so the end-of-stream packet wraps to 0.
    for (int i = 3; i <= 255; ++i) ASSERT_EQ(m_mux->WriteMessage(text), S_OK);
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());
    // The end-of-stream packet with sequence 0, as the worked example.
    const Bytes endOfStream = {0x5A, 0x4B, 0x53, 0x46, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8};
    EXPECT_EQ(m_sink->Samples().back().bytes, endOfStream);

    Stop();
    m_sink->Clear();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(m_mux->WriteMessage(text), S_OK);
    SysFreeString(text);
    std::vector<streamreader::Packet> packets = Packets();
    // After Stop and Pause the counter goes on from 0 to 1. A message alone brings no header
    // group.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 1);
}

// The output pin cuts bytes into 8192-byte samples stamped with byte offsets. The first sample is
// 8152 bytes plus 40 of the next 100. The second is the remaining 60 plus 240 plus 0 bytes, which
// is 300. Every later start is moved up to the time reached, 2000, which is why the third sample's
// media time is 2000 to 2000.
TEST_F(PacketWriter, OutputSamplesCarryByteOffsetsAndSpreadMediaTimes) {
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    CBaseMuxOutputPin* pOutput = m_mux->GetOutputPin();
    Bytes bytes = Pattern(8152);
    // A negative start adds bytes at the time reached so far (0).
    ASSERT_EQ(pOutput->WriteBytes(bytes.data(), 8152, -1, -1), S_OK);
    // 40 bytes fit the first sample: its media time ends at 1400.
    ASSERT_EQ(pOutput->WriteBytes(bytes.data(), 100, 1000, 2000), S_OK);
    ASSERT_EQ(pOutput->WriteBytes(bytes.data(), 240, -1, -1), S_OK);
    // A start before the time reached is moved up to it.
    ASSERT_EQ(pOutput->WriteBytes(bytes.data(), 0, 5, 6), S_OK);
    ASSERT_EQ(pOutput->DeliverCurrentSample(), S_OK);
    ASSERT_EQ(pOutput->WriteBytes(bytes.data(), 10, 500, 600), S_OK);
    ASSERT_EQ(pOutput->DeliverCurrentSample(), S_OK);

    std::vector<OutSample> samples = m_sink->Samples();
    ASSERT_EQ(samples.size(), 3u);
    struct {
        size_t cb;
        REFERENCE_TIME start, stop;
        LONGLONG mediaStart, mediaStop;
    } expected[] = {{8192, 0, 8192, 0, 1400}, {300, 8192, 8492, 1400, 2000}, {10, 8492, 8502, 2000, 2000}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(samples[i].bytes.size(), expected[i].cb) << i;
        EXPECT_EQ(samples[i].hrTime, S_OK) << i;
        EXPECT_EQ(samples[i].start, expected[i].start) << i;
        EXPECT_EQ(samples[i].stop, expected[i].stop) << i;
        EXPECT_EQ(samples[i].hrMediaTime, S_OK) << i;
        EXPECT_EQ(samples[i].mediaStart, expected[i].mediaStart) << i;
        EXPECT_EQ(samples[i].mediaStop, expected[i].mediaStop) << i;
        EXPECT_FALSE(samples[i].sync || samples[i].discontinuity || samples[i].preroll) << i;
    }

    // A new run counts bytes from 0 again.
    Stop();
    m_sink->Clear();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pOutput->WriteBytes(bytes.data(), 5, 0, 0), S_OK);
    ASSERT_EQ(pOutput->DeliverCurrentSample(), S_OK);
    samples = m_sink->Samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].start, 0);
    EXPECT_EQ(samples[0].stop, 5);
}

// The packet is 8195 bytes, so the first output sample holds 8192 of them: 11 + 18 + 8163 body
// bytes. The body spans 100000 to 108164, one unit per byte, so the first sample ends at 108163.
TEST_F(PacketWriter, APacketSpreadsItsSampleTimeOverTheBodyOnly) {
    SourceFilter* pVideo = AddSource(VideoType(0), 0);
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    // 11 + 18 + 8164 + 2 bytes: the first output sample ends one body byte
    // before the end of the body, the second holds that byte and the
    // checksum, which sits at the stop time.
    ASSERT_EQ(pVideo->Deliver(Timed(8164, 100000, 108164, true)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(1));
    std::vector<OutSample> samples = m_sink->Samples();
    // Each header-group packet goes out as its own output sample.
    ASSERT_EQ(samples.size(), 4u);  // header, descriptor, two for the sample
    EXPECT_EQ(samples[2].bytes.size(), 8192u);
    EXPECT_EQ(samples[2].mediaStart, 100000);
    EXPECT_EQ(samples[2].mediaStop, 108163);
    EXPECT_EQ(samples[3].bytes.size(), 3u);
    EXPECT_EQ(samples[3].mediaStart, 108163);
    EXPECT_EQ(samples[3].mediaStop, 108164);
    // The header group sits at the sample's start.
    EXPECT_EQ(samples[0].mediaStart, 100000);
    EXPECT_EQ(samples[0].mediaStop, 100000);
}

TEST_F(PacketWriter, DescriptorsCarryCapturedParameterSetsOnceTheyAreSeen) {
    const CMediaType h264 = VideoType(0, MEDIASUBTYPE_H264);
    SourceFilter* pVideo = AddSource(h264);
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    // The first H.264 sample carries parameter sets. The descriptor is expected to carry the
    // captured region that region spells out.
    const Bytes withSets = {0, 0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0, 0, 0, 1, 0x65, 0xDD, 0xEE};
    const Bytes region = {0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 0, 1, 0x68, 0xCC, 0};
    OutgoingSample plain = Timed(16, 0, 10, true);
    OutgoingSample first = Timed(0, 50000000, 50000010, true);
    first.bytes = withSets;
    ASSERT_EQ(pVideo->Deliver(plain), S_OK);
    // The group is built when it is written: let the first one go out before
    // the sets are seen.
    ASSERT_TRUE(WaitForSamplePackets(1));
    ASSERT_EQ(pVideo->Deliver(first), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(2));

    Bytes own(h264.pbFormat, h264.pbFormat + h264.cbFormat);
    // The expected format is the VIDEOINFOHEADER (88 bytes), with biSize at offset 48 set to 40
    // plus the 13-byte region, followed by the region itself.
    Bytes extended(own.begin(), own.begin() + 88);
    const uint32_t biSize = 40 + (uint32_t)region.size();
    memcpy(&extended[48], &biSize, 4);
    extended.insert(extended.end(), region.begin(), region.end());

    std::vector<Bytes> formats;
    for (const auto& p : Packets()) {
        streamreader::StreamDescriptor d;
        if (p.type == kStreamDescriptor && streamreader::ReadStreamDescriptor(p, &d)) formats.push_back(d.format);
    }
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0], own);
    EXPECT_EQ(formats[1], extended);

    // Captured sets serve the next run from its first group on.
    Stop();
    m_sink->Clear();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(plain), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(1));
    std::vector<streamreader::Packet> packets = Packets();
    streamreader::StreamDescriptor d;
    ASSERT_TRUE(streamreader::ReadStreamDescriptor(packets.at(1), &d));
    EXPECT_EQ(d.format, extended);
}

TEST_F(PacketWriter, ASampleTooLongForAPacketIsDroppedAndTheNextGoesOut) {
    // 18 + cb one byte beyond the largest payload a reader accepts.
    const size_t cbTooLong = NetPacketMaxPayload - 18 + 1;
    SourceFilter* pVideo = AddSource(VideoType(0), 0, (LONG)cbTooLong);
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(cbTooLong, 0, 10, true)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(20, 10, 20, true)), S_OK);
    ASSERT_TRUE(WaitForSamplePackets(1));
    std::vector<streamreader::Sample> samples = SamplePackets();
    // The oversized sample is dropped whole and the stream still starts with a header, so only the
    // sample starting at 10 appears.
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].start, 10);
    EXPECT_EQ(Packets().at(0).type, kStreamHeader);
}

}  // namespace
}  // namespace muxtest
