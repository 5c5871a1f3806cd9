// The sink with a connected upstream source and the real connection server
// registered into the program's prefix, and clients on plain sockets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/netdmx/dmxtestfilters.h"
#include "tests/netcon/hostsocket.h"
#include "tests/netmux/muxtestfilters.h"
#include "tests/netsnk/snktest.h"
#include "winsock2.h"

namespace snktest {

using netcontest::FreeLoopbackPort;
using netcontest::HostClose;
using netcontest::HostConnect;
using netcontest::HostReadExactly;
using netcontest::HostReadSome;

typedef HRESULT(STDAPICALLTYPE* PFN_REGISTER)();

inline std::u16string Utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline CMediaType StreamType() {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Stream);
    mt.SetSubtype(&MEDIASUBTYPE_NetMuxStream);
    return mt;
}

// Waits (bounded) until the predicate holds.
template <class F>
bool Eventually(F f, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SinkOnSockets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        HMODULE h = LoadLibraryA(VORN_QVNETCON);
        ASSERT_NE(h, nullptr);
        auto pfn = reinterpret_cast<PFN_REGISTER>(reinterpret_cast<void*>(GetProcAddress(h, "DllRegisterServer")));
        ASSERT_NE(pfn, nullptr);
        ASSERT_EQ(pfn(), S_OK);
    }
    static void TearDownTestSuite() { CoUninitialize(); }

    void SetUp() override {
        m_sink = NewSink();
        m_port = FreeLoopbackPort();
        m_graph.AddFilter(m_sink, u"sink");
        ASSERT_EQ(m_sink->SetFileName(Utf16("zksf://127.0.0.1:" + std::to_string(m_port)).c_str(), nullptr), S_OK);
    }
    void TearDown() override {
        if (m_source) {
            m_source->Stop();
            m_sink->Stop();
            muxtest::DisconnectPins(m_source->Pin(), m_sink->GetPin(0));
            m_source->Release();
        } else {
            m_sink->Stop();
        }
        for (int fd : m_clients) HostClose(fd);
        m_graph.RemoveFilter(m_sink);
        m_sink->NonDelegatingRelease();
    }

    // A source of the stream type connected to the sink's pin.
    void Connect(LONG cbBuffer = 65536) {
        m_source = new muxtest::SourceFilter(StreamType(), cbBuffer, 2);
        m_source->AddRef();
        ASSERT_EQ(muxtest::ConnectPins(m_source->Pin(), m_sink->GetPin(0)), S_OK);
    }
    // Downstream first, as a graph does.
    HRESULT Pause() {
        HRESULT hr = m_sink->Pause();
        if (SUCCEEDED(hr) && m_source) hr = m_source->Pause();
        return hr;
    }
    HRESULT Deliver(const std::vector<BYTE>& bytes, LONGLONG start = 0, LONGLONG stop = 0) {
        muxtest::OutgoingSample s;
        s.bytes = bytes;
        s.hasMediaTimes = true;
        s.mediaStart = start;
        s.mediaStop = stop;
        return m_source->Deliver(s);
    }
    // A client admitted to the list.
    int Client() {
        const LONG before = ConnectionCount(m_sink);
        int fd = HostConnect(m_port);
        EXPECT_GE(fd, 0);
        m_clients.push_back(fd);
        EXPECT_TRUE(Eventually([&] { return ConnectionCount(m_sink) == before + 1; }));
        return fd;
    }
    LONG LastID() {
        LONG id = -1;
        m_sink->get_LastConnectionID(&id);
        return id;
    }

    dmxtest::TestGraph m_graph;
    CNetSnk* m_sink = nullptr;
    muxtest::SourceFilter* m_source = nullptr;
    uint16_t m_port = 0;
    std::vector<int> m_clients;
};

}  // namespace snktest
