// The sink on real sockets on 127.0.0.1: listening from Pause, admitting
// and serving clients written from the packet layouts with plain sockets,
// refusing restricted peers, closing everyone at Stop, and the errors that
// keep Pause from listening. The connection server is the real component,
// registered into this program's prefix.
#include <atomic>

#include "tests/netsnk/sockfixture.h"

namespace snktest {
namespace {

TEST_F(SinkOnSockets, ServesEveryAdmittedClientFromTheNextSampleOn) {
    Connect();
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(Deliver(Bytes(300, 1)), S_OK) << "no client yet: nothing to do";
    int a = Client();
    int b = Client();
    EXPECT_EQ(LastID(), 2);
    const std::vector<BYTE> sample = Bytes(1000, 2);
    ASSERT_EQ(Deliver(sample, 1000, 2000), S_OK);
    for (int fd : {a, b}) {
        std::vector<BYTE> got(sample.size());
        ASSERT_EQ(HostReadExactly(fd, got.data(), got.size(), 5000), got.size());
        EXPECT_EQ(got, sample);
    }
    IQVNetSnkConnection* pConn = nullptr;
    ASSERT_EQ(m_sink->get_LastConnection(&pConn), S_OK);
    BSTR address = nullptr;
    ASSERT_EQ(pConn->get_Address(&address), S_OK);
    EXPECT_EQ(std::u16string(address), u"127.0.0.1");
    SysFreeString(address);
    LONG id = 0;
    pConn->get_ID(&id);
    EXPECT_EQ(id, 2);
    pConn->Release();
    // Run changes nothing in the network state.
    ASSERT_EQ(m_sink->Run(0), S_OK);
    ASSERT_EQ(Deliver(sample, 2000, 3000), S_OK);
    std::vector<BYTE> got(sample.size());
    EXPECT_EQ(HostReadExactly(a, got.data(), got.size(), 5000), got.size());
}

TEST_F(SinkOnSockets, ALargeKeyFrameReachesTheClientWholeAndInOrder) {
    constexpr size_t kLarge = 5u << 20;
    Connect((LONG)kLarge);
    ASSERT_EQ(Pause(), S_OK);
    int fd = Client();
    const std::vector<BYTE> small = Bytes(2000, 3), large = Bytes(kLarge, 4), after = Bytes(500, 5);
    ASSERT_EQ(Deliver(small, 0, 100), S_OK);
    ASSERT_EQ(Deliver(large, 100, 200), S_OK);
    ASSERT_EQ(Deliver(after, 200, 300), S_OK);
    std::vector<BYTE> expected = small;
    expected.insert(expected.end(), large.begin(), large.end());
    expected.insert(expected.end(), after.begin(), after.end());
    std::vector<BYTE> got(expected.size());
    ASSERT_EQ(HostReadExactly(fd, got.data(), got.size(), 20000), got.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(ConnectionCount(m_sink), 1) << "the client stays served";
}

TEST_F(SinkOnSockets, ARestrictedPeerIsClosedAtOnceYetCounted) {
    Connect();
    LONG index = -1;
    BSTR local = SysAllocString(u"127.0.0.1");
    ASSERT_EQ(m_sink->AddRestriction(local, &index), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    int refused = HostConnect(m_port);
    ASSERT_GE(refused, 0);
    m_clients.push_back(refused);
    BYTE b;
    EXPECT_EQ(HostReadSome(refused, &b, 1, 5000), 0) << "closed without a byte";
    EXPECT_TRUE(Eventually([&] { return LastID() == 1; }));
    EXPECT_EQ(ConnectionCount(m_sink), 0);
    ASSERT_EQ(m_sink->RemoveRestriction(index), S_OK);
    SysFreeString(local);
    Client();
    EXPECT_EQ(LastID(), 2);
}

TEST_F(SinkOnSockets, StopClosesEveryClientAndEndOfStreamDoesNot) {
    Connect();
    ASSERT_EQ(Pause(), S_OK);
    int fds[3] = {Client(), Client(), Client()};
    ASSERT_EQ(m_source->DeliverEndOfStream(), S_OK);
    dmxtest::Event event{};
    ASSERT_TRUE(m_graph.WaitForEvent(EC_COMPLETE, 5000, &event));
    EXPECT_EQ(event.p1, S_OK);
    EXPECT_EQ(event.p2, (LONG_PTR) static_cast<IBaseFilter*>(m_sink));
    EXPECT_EQ(ConnectionCount(m_sink), 3) << "clients stay served after the end of the stream";

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m_source->Stop(), S_OK);
    ASSERT_EQ(m_sink->Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ConnectionCount(m_sink), 0);
    for (int fd : fds) {
        BYTE b;
        EXPECT_EQ(HostReadSome(fd, &b, 1, 5000), 0) << "the client sees its socket close";
    }
    // Listening ended too.
    int late = HostConnect(m_port);
    EXPECT_LT(late, 0);
    if (late >= 0) HostClose(late);
    // And starts again at the next Pause.
    ASSERT_EQ(Pause(), S_OK);
    Client();
}

TEST_F(SinkOnSockets, PauseFailsWhileThePortIsTakenAndListensOnceTheNameIsFixed) {
    Connect();
    uint16_t taken = 0;
    int listener = netcontest::HostListen(&taken);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(m_sink->SetFileName(Utf16("zksf://127.0.0.1:" + std::to_string(taken)).c_str(), nullptr), S_OK);
    EXPECT_EQ(m_sink->Pause(), HRESULT_FROM_WIN32(WSAEADDRINUSE));
    FILTER_STATE state = State_Running;
    m_sink->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);
    HostClose(listener);
    // A bare address names the TCP scheme.
    ASSERT_EQ(m_sink->SetFileName(Utf16("127.0.0.1:" + std::to_string(m_port)).c_str(), nullptr), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    Client();
}

TEST_F(SinkOnSockets, PauseRefusesWhatTheSinkCannotServe) {
    struct {
        const char* name;
        bool noName;
        const char16_t* fileName;
        bool login;
        NetSnk_Encryption encryption;
        HRESULT hr;
    } cases[] = {
        {"no name", true, nullptr, false, NetSnk_Encryption_None, HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
        {"bad port", false, u"zksf://127.0.0.1:70000", false, NetSnk_Encryption_None, HRESULT_FROM_WIN32(12005)},
    };
    Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.noName) m_sink->SetFileName(nullptr, nullptr);
        if (c.fileName) m_sink->SetFileName(c.fileName, nullptr);
        m_sink->put_RequireLogin(c.login ? VARIANT_TRUE : VARIANT_FALSE);
        m_sink->put_UseEncryption(c.encryption);
        EXPECT_EQ(m_sink->Pause(), c.hr);
        IQVNetConnectionPoint* pPoint = m_sink->GetConnectionPoint();
        EXPECT_EQ(pPoint, nullptr) << "not listening";
        if (pPoint) pPoint->Release();
        m_sink->Stop();
        m_sink->SetFileName(Utf16("zksf://127.0.0.1:" + std::to_string(m_port)).c_str(), nullptr);
    }
    m_sink->put_RequireLogin(VARIANT_FALSE);
    m_sink->put_UseEncryption(NetSnk_Encryption_None);
    ASSERT_EQ(Pause(), S_OK);
    Client();
}

TEST_F(SinkOnSockets, TheNameCanChangeWhileTheWorkerReadsIt) {
    // The worker reads the name at every Pause while an application thread
    // replaces it; a name freed under the reader shows under the sanitizers.
    Connect();
    const std::u16string names[2] = {Utf16("zksf://127.0.0.1:" + std::to_string(m_port)),
                                     Utf16("127.0.0.1:" + std::to_string(FreeLoopbackPort()))};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done && i < 100000; i++) m_sink->SetFileName(names[i & 1].c_str(), nullptr);
    });
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(m_sink->Pause(), S_OK);
        EXPECT_EQ(m_sink->Stop(), S_OK);
    }
    done = true;
    writer.join();
}

TEST_F(SinkOnSockets, AnUnconnectedSinkPausesWithoutListening) {
    ASSERT_EQ(m_sink->Pause(), S_OK);
    IQVNetConnectionPoint* pPoint = m_sink->GetConnectionPoint();
    EXPECT_EQ(pPoint, nullptr);
    if (pPoint) pPoint->Release();
    int fd = HostConnect(m_port);
    EXPECT_LT(fd, 0);
    if (fd >= 0) HostClose(fd);
}

}  // namespace
}  // namespace snktest
