/*
 * Sets up a CNetMux with no graph manager: SetUp creates it, AddSource connects scripted sources
 * to its inputs and AddSink connects a recording sink to its output. Pause and Stop then drive
 * every filter's state in a fixed order. Each filter made with new is held by a Ref, so it lives
 * until TearDown drops the reference after stopping and disconnecting it. The read-back helpers
 * parse the sink's collected bytes with streamreader.
 */
#include "tests/netmux/muxfixture.h"

#include <chrono>
#include <thread>

namespace muxtest {

void MuxFixture::SetUp() {
    m_mux = new CNetMux(nullptr);
    m_muxRef = std::make_unique<Ref<CNetMux>>(m_mux);
}

void MuxFixture::TearDown() {
    // Sources stop before the multiplexer, so no source thread is still delivering when it stops.
    // Pins are disconnected before any reference is dropped.
    StopSources();
    m_mux->Stop();
    // Each source records its own input index, because AddSource can place it on any pin.
    for (Source& s : m_sources) DisconnectPins(s.ref->get()->Pin(), MuxPin(s.pin));
    if (m_sink) DisconnectPins(MuxOutput(), m_sink->Pin());
    m_sources.clear();
    m_sinkRef.reset();
    m_muxRef.reset();
}

SourceFilter* MuxFixture::AddSource(const CMediaType& mt, int n, LONG cbBuffer) {
    // A negative n counts the sources so far: with two already added, the new source goes to input
    // 2.
    if (n < 0) n = (int)m_sources.size();
    auto* pSource = new SourceFilter(mt, cbBuffer);
    Source s{std::make_unique<Ref<SourceFilter>>(pSource), n};
    HRESULT hr = ConnectPins(pSource->Pin(), MuxPin(n));
    // The source is stored even when the connection fails, so TearDown still stops and releases
    // it.
    EXPECT_EQ(hr, S_OK) << "connecting input " << n;
    m_sources.push_back(std::move(s));
    return pSource;
}

SinkFilter* MuxFixture::AddSink(bool bNetSnk) {
    m_sink = new SinkFilter(bNetSnk);
    m_sinkRef = std::make_unique<Ref<SinkFilter>>(m_sink);
    EXPECT_EQ(ConnectPins(MuxOutput(), m_sink->Pin()), S_OK);
    return m_sink;
}

HRESULT MuxFixture::Pause() {
    // The order is downstream first. If the multiplexer refuses to pause, its HRESULT is returned
    // and the sources stay stopped.
    if (m_sink) m_sink->Pause();
    HRESULT hr = m_mux->Pause();
    if (FAILED(hr)) return hr;
    for (Source& s : m_sources) s.ref->get()->Pause();
    return hr;
}

void MuxFixture::StopSources() {
    for (Source& s : m_sources) s.ref->get()->Stop();
}

void MuxFixture::Stop() {
    m_mux->Stop();
    StopSources();
    if (m_sink) m_sink->Stop();
}

std::vector<streamreader::Packet> MuxFixture::Packets() {
    std::vector<streamreader::Packet> packets;
    std::string error;
    std::vector<uint8_t> bytes;
    // Without a sink, an empty byte vector is parsed.
    if (m_sink) bytes = m_sink->Bytes();
    EXPECT_TRUE(streamreader::Parse(bytes, &packets, &error)) << error;
    return packets;
}

size_t MuxFixture::CountType(const std::vector<streamreader::Packet>& packets, uint8_t type) {
    size_t n = 0;
    for (const auto& p : packets) n += p.type == type;
    return n;
}

bool MuxFixture::WaitForSamplePackets(size_t n, DWORD dwTimeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    for (;;) {
        std::vector<streamreader::Packet> packets;
        std::string error;
        // Each poll parses the whole byte stream again while the worker keeps writing. A partial
        // packet only counts as not yet there.
        if (streamreader::Parse(m_sink->Bytes(), &packets, &error) && CountType(packets, kSamplePacket) >= n) {
            return true;
        }
        // The deadline is checked after an attempt, so even a zero timeout parses once.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<streamreader::Sample> MuxFixture::SamplePackets() {
    std::vector<streamreader::Sample> samples;
    for (const auto& p : Packets()) {
        streamreader::Sample s;
        // Packets that ReadSample rejects are skipped, so the result can be shorter than the count
        // of sample packets.
        if (p.type == kSamplePacket && streamreader::ReadSample(p, &s)) samples.push_back(s);
    }
    return samples;
}

}  // namespace muxtest
