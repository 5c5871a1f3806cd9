// The multiplexer feeding the sink as a serving graph wires them: every
// packet reaches a client's transport as one send, however large, up to the
// sink's input buffer; beyond it, in pieces of that buffer. The bytes are
// the packets themselves, in order, whole.
#include <cstring>

#include "filtercommon/packetcrc.h"
#include "interfaces/netpacket.h"
#include "netmux/basemuxoutputpin.h"
#include "netmux/netmux.h"
#include "tests/netsnk/sockfixture.h"

namespace snktest {
namespace {

class MuxIntoSink : public SinkOnSockets {
protected:
    void SetUp() override {
        SinkOnSockets::SetUp();
        m_mux = new CNetMux(nullptr);
        m_mux->AddRef();
        m_video = new muxtest::SourceFilter(muxtest::VideoType(0), 2 << 20, 2);
        m_video->AddRef();
        ASSERT_EQ(muxtest::ConnectPins(m_video->Pin(), static_cast<IPin*>(m_mux->GetPin(0))), S_OK);
        ASSERT_EQ(muxtest::ConnectPins(static_cast<IPin*>(m_mux->GetOutputPin()), m_sink->GetPin(0)), S_OK);
        AddConnection(m_sink, &m_transport, 1);
    }
    void TearDown() override {
        // Upstream last, as a graph stops them.
        m_mux->Stop();
        m_video->Stop();
        m_sink->Stop();
        muxtest::DisconnectPins(m_video->Pin(), static_cast<IPin*>(m_mux->GetPin(0)));
        muxtest::DisconnectPins(static_cast<IPin*>(m_mux->GetOutputPin()), m_sink->GetPin(0));
        m_video->Release();
        m_mux->Release();
        SinkOnSockets::TearDown();
    }
    // Downstream first.
    HRESULT PauseAll() {
        HRESULT hr = m_sink->Pause();
        if (SUCCEEDED(hr)) hr = m_mux->Pause();
        if (SUCCEEDED(hr)) hr = m_video->Pause();
        return hr;
    }

    CNetMux* m_mux = nullptr;
    muxtest::SourceFilter* m_video = nullptr;
    // Outlives the sink, which closes its clients when it goes.
    FakeTransport m_transport;
};

TEST_F(MuxIntoSink, EachPacketIsOneSendUpToTheInputBufferAndInItsPiecesBeyond) {
    const LONG cbBuffer = CNetSnkInputPin::kcbInputBuffer;
    // Sample sizes around the multiplexer's default buffer (8192 bytes) and
    // the sink's.
    const size_t sizes[] = {300, 8192, 20000, 100000, (size_t)cbBuffer - 64, (size_t)cbBuffer + 5000};
    ASSERT_EQ(PauseAll(), S_OK);
    REFERENCE_TIME t = 0;
    BYTE seed = 1;
    for (size_t cb : sizes) {
        ASSERT_EQ(m_video->Deliver(muxtest::Timed(cb, t, t + 400000, t == 0, seed++)), S_OK);
        t += 400000;
    }
    ASSERT_EQ(m_video->DeliverEndOfStream(), S_OK);
    // Two header packets, the samples, the end of the stream.
    const size_t cPackets = 2 + std::size(sizes) + 1;

    // Walks the sends as the client would read them, packet by packet,
    // counting the sends each packet took.
    struct Seen {
        BYTE type;
        size_t cbPayload;
        int cSends;
    };
    std::vector<Seen> seen;
    auto walk = [&] {
        seen.clear();
        const std::vector<SentRecord> sent = m_transport.Sent();
        size_t iSend = 0;
        while (iSend < sent.size()) {
            const std::vector<BYTE>& first = sent[iSend].bytes;
            if (first.size() < (size_t)NetPacketHeaderSize) return false;
            const BYTE* h = first.data();
            EXPECT_EQ(std::memcmp(h, NetPacketMagicBytes, 4), 0) << "send " << iSend << " starts no packet";
            EXPECT_EQ(Crc8(h, PacketHeaderCrcSpan), h[PacketHeaderCrcOffset]);
            const DWORD cbPayload = NetPacketReadLE32(h + PacketHeaderPayloadLengthOffset);
            std::vector<BYTE> packet;
            int cSends = 0;
            while (packet.size() < (size_t)NetPacketSize(cbPayload) && iSend < sent.size()) {
                packet.insert(packet.end(), sent[iSend].bytes.begin(), sent[iSend].bytes.end());
                iSend++;
                cSends++;
            }
            if (packet.size() < (size_t)NetPacketSize(cbPayload)) return false;
            EXPECT_EQ(packet.size(), (size_t)NetPacketSize(cbPayload)) << "a send ran past its packet's end";
            if (cbPayload > 0) {
                const WORD crc = Crc16(packet.data() + NetPacketHeaderSize, cbPayload);
                EXPECT_EQ(packet[packet.size() - 2] | (packet[packet.size() - 1] << 8), crc);
            }
            seen.push_back({h[PacketHeaderTypeOffset], cbPayload, cSends});
        }
        return seen.size() >= cPackets;
    };
    ASSERT_TRUE(Eventually(walk, 10000)) << seen.size() << " whole packets of " << cPackets;

    ASSERT_EQ(seen.size(), cPackets);
    size_t iSample = 0;
    for (const Seen& s : seen) {
        if (s.type != (BYTE)NetPacketType::SamplePacket) {
            EXPECT_EQ(s.cSends, 1) << "packet type " << (int)s.type;
            continue;
        }
        ASSERT_LT(iSample, std::size(sizes));
        const size_t cbPacket = (size_t)NetPacketSize(s.cbPayload);
        EXPECT_GT(s.cbPayload, sizes[iSample]);
        EXPECT_EQ(s.cSends, (int)((cbPacket + cbBuffer - 1) / cbBuffer)) << "sample of " << sizes[iSample] << " bytes";
        iSample++;
    }
    EXPECT_EQ(iSample, std::size(sizes));
}

}  // namespace
}  // namespace snktest
