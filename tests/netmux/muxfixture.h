// A multiplexer wired up the way a sending graph wires it: sources on its
// inputs, a recording sink on its output, no graph manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "netmux/basemuxinputpin.h"
#include "netmux/basemuxoutputpin.h"
#include "tests/netmux/muxtestfilters.h"
#include "netmux/netmux.h"
#include "tests/netmux/streamreader.h"

namespace muxtest {

class MuxFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    IPin* MuxPin(int n) { return static_cast<IPin*>(m_mux->GetPin(n)); }
    IPin* MuxOutput() { return static_cast<IPin*>(m_mux->GetOutputPin()); }

    // Connects a new source with the type to input pin n (by default the
    // next one without a source).
    SourceFilter* AddSource(const CMediaType& mt, int n = -1, LONG cbBuffer = 65536);
    SinkFilter* AddSink(bool bNetSnk = false);

    // The multiplexer first, then the sources, as a graph pauses them
    // (downstream first).
    HRESULT Pause();
    // The multiplexer first: that is what the graph does, and what leaves a
    // source thread inside the multiplexer while it stops.
    void Stop();
    void StopSources();

    // The sink's bytes as packets; a framing fault fails the test.
    std::vector<streamreader::Packet> Packets();
    // Waits (bounded) until the sink holds n sample packets.
    bool WaitForSamplePackets(size_t n, DWORD dwTimeoutMs = 10000);
    static size_t CountType(const std::vector<streamreader::Packet>& packets, uint8_t type);
    std::vector<streamreader::Sample> SamplePackets();

    std::unique_ptr<Ref<CNetMux>> m_muxRef;
    CNetMux* m_mux = nullptr;
    struct Source {
        std::unique_ptr<Ref<SourceFilter>> ref;
        int pin;
    };
    std::vector<Source> m_sources;
    std::unique_ptr<Ref<SinkFilter>> m_sinkRef;
    SinkFilter* m_sink = nullptr;
};

// Packet type values as the stream carries them.
enum : uint8_t {
    kStreamHeader = 0,
    kStreamDescriptor = 1,
    kSamplePacket = 2,
    kEndOfStream = 3,
    kMessage = 4,
};

}  // namespace muxtest
