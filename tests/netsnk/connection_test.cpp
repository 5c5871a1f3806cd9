// One client connection on a recording transport: the client's own time
// line, disabling, what counts as a failed delivery, Close, the packets the
// connection frames itself, and a connection that outlives its sink.
#include <gtest/gtest.h>

#include <optional>

#include "tests/netsnk/snktest.h"
#include "winsock2.h"

namespace snktest {
namespace {

// Comparable and printable, so EXPECT_EQ on vectors of Times can compare them and show both sides
// on failure.
struct Times {
    LONGLONG start, stop;
    bool operator==(const Times& o) const { return start == o.start && stop == o.stop; }
};
std::ostream& operator<<(std::ostream& os, const Times& t) { return os << "[" << t.start << "," << t.stop << "]"; }

// Each test gets a connection with ID 7 on a recording FakeTransport. The AddRef in SetUp is the
// test's reference, and TearDown releases it.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        m_conn = new CNetSnkConnection(&m_transport, 7);
        m_conn->Interface()->AddRef();
    }
    void TearDown() override { m_conn->Interface()->Release(); }

    // Builds a sample of cb bytes, timed only when media is given, delivers it, releases it and
    // returns what Deliver said.
    HRESULT Deliver(std::optional<Times> media, size_t cb = 10) {
        IMediaSample* p =
            m_samples.Make(Bytes(cb), media.has_value(), media ? media->start : 0, media ? media->stop : 0);
        HRESULT hr = m_conn->Deliver(p);
        p->Release();
        return hr;
    }
    // The start and stop the connection passed with each Send the transport recorded.
    std::vector<Times> SentTimes() {
        std::vector<Times> v;
        for (const auto& r : m_transport.Sent()) v.push_back({r.tStart, r.tStop});
        return v;
    }

    FakeTransport m_transport;
    SampleSource m_samples;
    CNetSnkConnection* m_conn = nullptr;
};

// The first timed start becomes the offset. For {1000,1500},{1500,2500} it is 1000, giving
// {0,500},{500,1500}. A start of 1500 after a stop of 2000 maps to 500 and is clamped to 1000.
// {3000,2000} maps to start 2000 and stop 1000, and the stop is raised to the start. Untimed
// samples repeat the last stop: 0 before any timed sample, which then takes 5000 as its offset.
// Negative times work the same way, with -500 as the offset.
TEST_F(Connection, EachClientsTimeLineStartsAtZeroAndNeverRunsBackwards) {
    const std::nullopt_t none = std::nullopt;
    struct Case {
        const char* name;
        std::vector<std::optional<Times>> in;
        std::vector<Times> out;
    } cases[] = {
        {"first timed sample starts at 0", {Times{1000, 1500}, Times{1500, 2500}}, {{0, 500}, {500, 1500}}},
        {"a start before the last stop is clamped to it",
         {Times{1000, 2000}, Times{1500, 2600}},
         {{0, 1000}, {1000, 1600}}},
        {"a stop before the start gives an empty range",
         {Times{1000, 1200}, Times{3000, 2000}},
         {{0, 200}, {2000, 2000}}},
        {"no media times: the last stop, and no offset taken",
         {none, Times{5000, 6000}, none},
         {{0, 0}, {0, 1000}, {1000, 1000}}},
        {"negative times", {Times{-500, -100}, Times{-100, 300}}, {{0, 400}, {400, 800}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport transport;
        // A separate transport and connection for each case, so every case starts on a fresh time
        // line.
        CNetSnkConnection* conn = new CNetSnkConnection(&transport, 1);
        conn->Interface()->AddRef();
        for (const auto& m : c.in) {
            IMediaSample* p = m_samples.Make(Bytes(4), m.has_value(), m ? m->start : 0, m ? m->stop : 0);
            EXPECT_EQ(conn->Deliver(p), S_OK);
            p->Release();
        }
        std::vector<Times> got;
        for (const auto& r : transport.Sent()) got.push_back({r.tStart, r.tStop});
        EXPECT_EQ(got, c.out);
        conn->Interface()->Release();
        // The transport's count back at 1 shows the connection gave up the reference it held.
        EXPECT_EQ(transport.m_cRef.load(), 1u) << "the connection released its transport";
    }
}

// The first sample sets the offset to 1000. The sample delivered while disabled is dropped without
// error. After re-enabling, {2000,2500} maps to {1000,1500}: the skipped span is not removed from
// the client's time line.
TEST_F(Connection, ADisabledClientGetsNothingAndResumesOnItsOwnTimeLine) {
    ASSERT_EQ(Deliver(Times{1000, 1500}), S_OK);
    ASSERT_EQ(m_conn->put_Enabled(VARIANT_FALSE), S_OK);
    VARIANT_BOOL enabled = VARIANT_TRUE;
    ASSERT_EQ(m_conn->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);
    EXPECT_EQ(Deliver(Times{1500, 2000}), S_OK) << "disabled is no failure";
    // Any nonzero value enables, and it reads back as VARIANT_TRUE.
    ASSERT_EQ(m_conn->put_Enabled(2), S_OK);
    ASSERT_EQ(m_conn->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    ASSERT_EQ(Deliver(Times{2000, 2500}), S_OK);
    EXPECT_EQ(SentTimes(), (std::vector<Times>{{0, 500}, {1000, 1500}}));
    // A disabled client whose socket went is still reported.
    m_conn->put_Enabled(VARIANT_FALSE);
    m_transport.m_hrIsConnected = S_FALSE;
    EXPECT_EQ(Deliver(Times{2500, 3000}), HRESULT_FROM_WIN32(WSAENOTCONN));
}

// S_FALSE from Send and S_FALSE from IsConnected both become WSAENOTCONN. Other Send failures pass
// through unchanged. The fixture connection is reused, so the cases run in order on one time line.
TEST_F(Connection, DeliveryFailsWhenTheTransportCannotQueue) {
    struct {
        const char* name;
        HRESULT hrSend;
        HRESULT hrIsConnected;
        HRESULT expected;
    } cases[] = {
        {"queued", S_OK, S_OK, S_OK},
        {"queue freed or never allocated (S_FALSE)", S_FALSE, S_OK, HRESULT_FROM_WIN32(WSAENOTCONN)},
        {"send failed", QVNET_E_TIMEDOUT, S_OK, QVNET_E_TIMEDOUT},
        {"not connected", S_OK, S_FALSE, HRESULT_FROM_WIN32(WSAENOTCONN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_transport.m_hrSend = c.hrSend;
        m_transport.m_hrIsConnected = c.hrIsConnected;
        EXPECT_EQ(Deliver(Times{0, 10}), c.expected);
    }
}

// The sink's list holds its own reference, apart from the application's. Close disconnects the
// transport once however often it is called, and later deliveries fail with WSAENOTCONN. The ID
// still answers. The list drops the entry only when the application's Release brings the count to
// 0.
TEST_F(Connection, CloseTwiceReleasesTheListsReferenceOnce) {
    CNetSnk* sink = NewSink();
    CNetSnkConnection* conn = AddConnection(sink, &m_transport, 3);
    conn->Interface()->AddRef();  // the application's
    EXPECT_EQ(ConnectionCount(sink), 1);
    EXPECT_EQ(conn->Close(), S_OK);
    EXPECT_EQ(conn->Close(), S_OK);
    EXPECT_EQ(m_transport.m_cDisconnects.load(), 1);
    VARIANT_BOOL connected = VARIANT_TRUE;
    EXPECT_EQ(conn->get_Connected(&connected), S_OK);
    EXPECT_EQ(connected, VARIANT_FALSE);
    EXPECT_EQ(ConnectionCount(sink), 1) << "listed until the application lets go";
    IMediaSample* p = m_samples.Make(Bytes(4), false);
    EXPECT_EQ(conn->Deliver(p), HRESULT_FROM_WIN32(WSAENOTCONN));
    p->Release();
    LONG id = 0;
    EXPECT_EQ(conn->get_ID(&id), S_OK);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(conn->Interface()->Release(), 0u);
    EXPECT_EQ(ConnectionCount(sink), 0);
    sink->NonDelegatingRelease();
}

// Releasing the sink disconnects its clients. Afterwards, every call that needs the sink returns
// E_UNEXPECTED without touching it, while ID and Address still answer from the connection's own
// fields.
TEST_F(Connection, AConnectionHeldPastItsSinkFailsInsteadOfTouchingIt) {
    CNetSnk* sink = NewSink();
    FakeTransport other;
    CNetSnkConnection* conn = AddConnection(sink, &m_transport, 5);
    AddConnection(sink, &other, 6);
    conn->Interface()->AddRef();
    sink->NonDelegatingRelease();
    EXPECT_EQ(m_transport.m_cDisconnects.load(), 1) << "the sink closed its clients";
    IQVNetSnkConnection* pNext = nullptr;
    EXPECT_EQ(conn->get_NextConnection(&pNext), E_UNEXPECTED);
    EXPECT_EQ(pNext, nullptr);
    EXPECT_EQ(conn->Close(), E_UNEXPECTED);
    VARIANT_BOOL b;
    EXPECT_EQ(conn->get_Connected(&b), E_UNEXPECTED);
    EXPECT_EQ(conn->put_Enabled(VARIANT_TRUE), E_UNEXPECTED);
    LONG id = 0;
    EXPECT_EQ(conn->get_ID(&id), S_OK);
    EXPECT_EQ(id, 5);
    BSTR address = nullptr;
    ASSERT_EQ(conn->get_Address(&address), S_OK);
    EXPECT_EQ(std::u16string(address), u"127.0.0.1");
    SysFreeString(address);
    // Its destruction must not unlink it from the freed sink.
    EXPECT_EQ(conn->Interface()->Release(), 0u);
}

// Bit-by-bit checksums, written from the definitions, not from the tables.
BYTE BitwiseCrc8(const BYTE* p, size_t n) {
    BYTE crc = 0xFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (BYTE)((crc & 0x80) ? (crc << 1) ^ 0x18 : crc << 1);
    }
    return crc;
}
// Works bit by bit, most significant bit first, with polynomial 0x1021, starting from 0xFFFF with
// no final XOR.
WORD BitwiseCrc16(const BYTE* p, size_t n) {
    WORD crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= (WORD)(p[i] << 8);
        for (int b = 0; b < 8; b++) crc = (WORD)((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// WritePacket joins its two pieces into one payload, "ABC". The wire holds the magic, type 5,
// sequence 0 and a little-endian length of 3, then the CRC-8 of those 10 bytes, the payload, and
// the CRC-16 low byte first: 11 + 3 + 2 = 16 bytes.
TEST_F(Connection, WritesFramedPacketsWithAWrappingSequence) {
    const BYTE first[] = {'A', 'B'};
    const BYTE second[] = {'C'};
    ASSERT_EQ(m_conn->WritePacket(5, first, 2, second, 1), S_OK);
    std::vector<BYTE> wire;
    for (const auto& r : m_transport.Sent()) wire.insert(wire.end(), r.bytes.begin(), r.bytes.end());
    ASSERT_EQ(wire.size(), 11u + 3u + 2u);
    const BYTE header[10] = {'Z', 'K', 'S', 'F', 5, 0, 3, 0, 0, 0};
    EXPECT_TRUE(std::equal(header, header + 10, wire.begin()));
    EXPECT_EQ(wire[10], BitwiseCrc8(header, 10));
    EXPECT_EQ(std::vector<BYTE>(wire.begin() + 11, wire.begin() + 14), (std::vector<BYTE>{'A', 'B', 'C'}));
    const WORD crc = BitwiseCrc16(wire.data() + 11, 3);
    EXPECT_EQ(wire[14], (BYTE)crc);
    EXPECT_EQ(wire[15], (BYTE)(crc >> 8));

    // An empty payload has no checksum; the sequence wraps after 255.
    for (int i = 1; i <= 256; i++) ASSERT_EQ(m_conn->WritePacket(6, nullptr, 0, nullptr, 0), S_OK);
    const auto sent = m_transport.Sent();
    ASSERT_EQ(sent.back().bytes.size(), 11u);
    EXPECT_EQ(sent.back().bytes[5], 0) << "packet 257 has sequence 0";
    EXPECT_EQ(sent[sent.size() - 2].bytes[5], 255);

    // A transport send error comes back from WritePacket unchanged.
    m_transport.m_hrSend = QVNET_E_CONNRESET;
    EXPECT_EQ(m_conn->WritePacket(5, first, 2, nullptr, 0), QVNET_E_CONNRESET);
}

}  // namespace
}  // namespace snktest
