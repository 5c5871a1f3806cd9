// The registered QVNetCon component through COM: its registration and
// ProgIDs, the protocol table row, creation and aggregation, and the results
// of listening, accepting, connecting, sending and receiving over
// 127.0.0.1 as the sink meets them; then 1000 connect and disconnect cycles
// that must leave no descriptor and no thread behind.
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/e2e/netcon/e2efixture.h"
#include "tests/netcon/hostsocket.h"
#include "kernel.h"
#include "oleauto.h"
#include "registry.h"
#include "tests/support/outerunknown.h"
#include "tests/support/registrytext.h"

namespace netcontest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Expected results of the component's calls, compared with its HRESULTs bit for bit; kNotFound is
// built from the Win32 code, the rest are written out.
constexpr HRESULT kTimedOut = (HRESULT)0x8007274C;
constexpr HRESULT kInProgress = (HRESULT)0x80072734;
constexpr HRESULT kAddressInUse = (HRESULT)0x80072740;
constexpr HRESULT kRefused = (HRESULT)0x8007274D;
constexpr HRESULT kReset = (HRESULT)0x80072746;
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Whole milliseconds on the steady clock, so a change to the wall clock cannot stretch or cut any
// of the tests' time limits.
long long MsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

using vorn::test::GuidText;
using vorn::test::KeyExists;

// Reads a REG_SZ value under HKEY_CLASSES_ROOT, the key's default value when value is null; any
// failure (key or value absent, another type, more than 1024 bytes) yields "<missing>", so an
// EXPECT_EQ shows a readable mismatch.
std::string ReadString(const std::string& key, const char* value = nullptr) {
    char buffer[1024] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return "<missing>";
    return buffer;
}

// GetConnection with a long time-out, tried again while the poller below
// holds the waiter's place for a moment.
HRESULT WaitForClient(IQVNetConnectionPoint* point, IQVNetConnection** ppConnection, ULONG nTimeout) {
    // Starting at kInProgress makes the loop call at least once; it repeats only while the point
    // reports that another caller holds the waiter's place, for at most 5 s, and any other result,
    // kTimedOut after nTimeout included, is returned.
    HRESULT hr = kInProgress;
    const auto start = steady_clock::now();
    while (hr == kInProgress && MsSince(start) < 5000) hr = point->GetConnection(ppConnection, nTimeout);
    return hr;
}

// Polls GetConnection(0) until another thread is seen waiting on the point.
HRESULT WaitUntilSomeoneWaits(IQVNetConnectionPoint* point) {
    // GetConnection(0) answers kTimedOut while nobody waits, so the loop stops at the first other
    // answer: kInProgress once a waiter is in place, or kTimedOut after 5 s if none ever came.
    HRESULT hr = kTimedOut;
    CComPtr<IQVNetConnection> connection;
    const auto start = steady_clock::now();
    while (hr == kTimedOut && MsSince(start) < 5000) hr = point->GetConnection(&connection, 0);
    return hr;
}

using Component = RegisteredComponent;

TEST_F(Component, RegistrationWritesProgIdsClassesAndTheProtocolRow) {
    char module[PATH_MAX];
    // InprocServer32 must hold this absolute, resolved path; without it the comparison further
    // down has nothing to compare with, so the test stops here.
    ASSERT_NE(realpath(VORN_QVNETCON, module), nullptr);
    const std::string libid = GuidText(LIBID_NETCONLib);
    const struct {
        const char* name;
        CLSID clsid;
    } classes[] = {{"QVTcpipProtocol", CLSID_QVTcpipProtocol}, {"QVNetProtocolManager", CLSID_QVNetProtocolManager}};
    for (const auto& c : classes) {
        SCOPED_TRACE(c.name);
        const std::string clsid = GuidText(c.clsid);
        const std::string description = std::string(c.name) + " Class";
        const std::string progId = std::string("Netcon.") + c.name;
        const std::string key = "CLSID\\" + clsid;
        // Each class needs the versioned ProgID ".2", the version-independent one linked to it by
        // CurVer, and the CLSID key pointing back to both.
        EXPECT_EQ(ReadString(progId + ".2"), description);
        EXPECT_EQ(ReadString(progId + ".2\\CLSID"), clsid);
        EXPECT_EQ(ReadString(progId), description);
        EXPECT_EQ(ReadString(progId + "\\CLSID"), clsid);
        EXPECT_EQ(ReadString(progId + "\\CurVer"), progId + ".2");
        EXPECT_EQ(ReadString(key), description);
        EXPECT_EQ(ReadString(key + "\\ProgID"), progId + ".2");
        EXPECT_EQ(ReadString(key + "\\VersionIndependentProgID"), progId);
        EXPECT_EQ(ReadString(key + "\\InprocServer32"), module);
        EXPECT_EQ(ReadString(key + "\\InprocServer32", "ThreadingModel"), "Free");
        EXPECT_EQ(ReadString(key + "\\TypeLib"), libid);
        // Widening char by char is enough because the ProgIDs are plain ASCII.
        std::u16string wideProgId(progId.begin(), progId.end());
        CLSID fromProgId{};
        EXPECT_EQ(CLSIDFromProgID(wideProgId.c_str(), &fromProgId), S_OK);
        EXPECT_EQ(fromProgId, c.clsid);
    }
    const std::string table = "CLSID\\" + GuidText(CLSID_QVNetProtocolManager) + "\\Protocols";
    // The table key exists with an empty default value; "<missing>" here would mean the key itself
    // is absent.
    EXPECT_EQ(ReadString(table), "");
    EXPECT_EQ(ReadString(table + "\\qvtcpip", "CLSID"), GuidText(CLSID_QVTcpipProtocol));
    EXPECT_TRUE(KeyExists("TypeLib\\" + libid));

    // Unregistration keeps the manager's key and its table with the row.
    std::string output;
    // "-u" unregisters; the child's output goes into the failure message.
    ASSERT_EQ(RunProgram({VORN_REGSVR, "-u", VORN_QVNETCON}, 60000, &output), 0) << output;
    EXPECT_FALSE(KeyExists("CLSID\\" + GuidText(CLSID_QVTcpipProtocol)));
    EXPECT_FALSE(KeyExists("Netcon.QVTcpipProtocol"));
    EXPECT_FALSE(KeyExists("Netcon.QVNetProtocolManager.2"));
    EXPECT_FALSE(KeyExists("TypeLib\\" + libid));
    EXPECT_EQ(ReadString("CLSID\\" + GuidText(CLSID_QVNetProtocolManager)), "QVNetProtocolManager Class");
    EXPECT_EQ(ReadString(table + "\\qvtcpip", "CLSID"), GuidText(CLSID_QVTcpipProtocol));

    // Registered again so the rest of the suite finds the component, because SetUpTestSuite
    // registers it only once.
    ASSERT_EQ(RunProgram({VORN_REGSVR, VORN_QVNETCON}, 60000, &output), 0) << output;
    EXPECT_EQ(ReadString(table + "\\qvtcpip", "CLSID"), GuidText(CLSID_QVTcpipProtocol));
    EXPECT_EQ(ReadString("Netcon.QVTcpipProtocol\\CurVer"), "Netcon.QVTcpipProtocol.2");
}

TEST_F(Component, TheTypeLibraryDescribesTheInterfacesAndClasses) {
    std::u16string path = vorn::Utf8ToUtf16(VORN_QVNETCON);
    CComPtr<ITypeLib> library;
    ASSERT_EQ(LoadTypeLib(path.c_str(), &library), S_OK);
    BSTR name = nullptr;
    // Index -1 asks for the library's own documentation rather than that of one of its types.
    ASSERT_EQ(library->GetDocumentation(-1, &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(name), u"NETCONLib");
    SysFreeString(name);
    const struct {
        GUID guid;
        TYPEKIND kind;
        bool creatable;
    } types[] = {
        {IID_IQVNetProtocolManager, TKIND_INTERFACE, false}, {IID_IQVNetProtocol, TKIND_INTERFACE, false},
        {IID_IQVNetConnectionPoint, TKIND_INTERFACE, false}, {IID_IQVNetConnection1, TKIND_INTERFACE, false},
        {IID_IQVNetConnection, TKIND_INTERFACE, false},      {CLSID_QVNetProtocolManager, TKIND_COCLASS, true},
        {CLSID_QVTcpipProtocol, TKIND_COCLASS, true},
    };
    for (const auto& t : types) {
        SCOPED_TRACE(GuidText(t.guid));
        CComPtr<ITypeInfo> info;
        ASSERT_EQ(library->GetTypeInfoOfGuid(t.guid, &info), S_OK);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, t.kind);
        if (t.kind == TKIND_COCLASS) {
            // Only coclasses carry the creatable flag, so interfaces are checked for their kind
            // alone.
            EXPECT_EQ((attr->wTypeFlags & TYPEFLAG_FCANCREATE) != 0, t.creatable);
        }
        info->ReleaseTypeAttr(attr);
    }
    // Nine type infos in all, seven of which are checked one by one above.
    EXPECT_EQ(library->GetTypeInfoCount(), 9u);
}

TEST_F(Component, BothClassesAreCreatableAloneOrAggregated) {
    CLSID fromProgId{};
    ASSERT_EQ(CLSIDFromProgID(u"Netcon.QVNetProtocolManager", &fromProgId), S_OK);
    CComPtr<IQVNetProtocolManager> byProgId;
    EXPECT_EQ(byProgId.CoCreateInstance(fromProgId), S_OK);
    CComPtr<IQVNetProtocol> protocol;
    EXPECT_EQ(protocol.CoCreateInstance(CLSID_QVTcpipProtocol), S_OK);

    for (const CLSID& clsid : {CLSID_QVNetProtocolManager, CLSID_QVTcpipProtocol}) {
        SCOPED_TRACE(GuidText(clsid));
        vorn::test::OuterUnknown outer;
        // Passing &outer as the controlling unknown makes this an aggregation, which COM allows
        // only when IID_IUnknown is asked for; the inner object's own unknown lands in
        // outer.inner.
        ASSERT_EQ(CoCreateInstance(clsid, &outer, CLSCTX_ALL, IID_IUnknown, (void**)&outer.inner), S_OK);
        IUnknown* marshal = nullptr;
        // IMarshal is reached through the outer object, and its IUnknown must be the outer one:
        // proof that the inner object hands identity questions to its controlling unknown.
        ASSERT_EQ(outer.QueryInterface(IID_IMarshal, (void**)&marshal), S_OK);
        IUnknown* identity = nullptr;
        ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, (void**)&identity), S_OK);
        EXPECT_EQ(identity, &outer);
        identity->Release();
        marshal->Release();
        outer.inner->Release();
        // Every reference taken through the outer object was given back, so its count is at 1
        // again.
        EXPECT_EQ(outer.refs, 1);
    }

    // The component may be unloaded once none of its objects is alive.
    HMODULE module = LoadLibraryA(VORN_QVNETCON);
    ASSERT_NE(module, nullptr);
    auto canUnloadNow =
        reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnloadNow, nullptr);
    // byProgId, protocol and the fixture's m_manager are still alive, so the module must refuse to
    // unload.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    byProgId.Release();
    protocol.Release();
    m_manager.Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
    // LoadLibraryA only added a reference to the already loaded module; FreeLibrary gives that
    // reference back.
    FreeLibrary(module);
}

TEST_F(Component, ListenAcceptConnectSendAndReceive) {
    const uint16_t port = FreeLoopbackPort();
    ConnectedPair pair;
    ASSERT_TRUE(MakePair(m_manager, port, &pair));

    // Both ways.
    BYTE ping[] = {'p', 'i', 'n', 'g'};
    ULONG sent = 0;
    ASSERT_EQ(pair.server->Send(ping, 4, &sent, 15000, 0, 400000), S_OK);
    EXPECT_EQ(sent, 4u);
    BYTE buffer[64];
    ULONG received = 0;
    ASSERT_EQ(pair.client->Recv(buffer, sizeof(buffer), &received, 5000), S_OK);
    EXPECT_EQ(std::string((char*)buffer, received), "ping");
    ASSERT_EQ(pair.client->Send(ping, 4, &sent, 15000, 0, 0), S_OK);
    ASSERT_EQ(pair.server->Recv(buffer, sizeof(buffer), &received, 5000), S_OK);
    EXPECT_EQ(received, 4u);

    LPWSTR peer = nullptr;
    ASSERT_EQ(pair.client->GetPeerName(&peer), S_OK);
    EXPECT_EQ(std::u16string(peer), u"127.0.0.1");
    CoTaskMemFree(peer);

    // A receive that times out leaves the connection sending.
    auto start = steady_clock::now();
    // A 500 ms receive with nothing sent; the 400 ms lower bound leaves room for timer slack.
    EXPECT_EQ(pair.client->Recv(buffer, sizeof(buffer), &received, 500), kTimedOut);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(MsSince(start), 400);
    ASSERT_EQ(pair.client->Send(ping, 4, &sent, 15000, 0, 0), S_OK);
    ASSERT_EQ(pair.server->Recv(buffer, sizeof(buffer), &received, 5000), S_OK);
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(pair.client->IsConnected(), S_OK);

    // The port is taken now.
    std::u16string url = LoopbackUrl(port);
    CComPtr<IQVNetConnectionPoint> second;
    // A second point on the same URL fails and leaves the pointer null.
    EXPECT_EQ(m_manager->CreateConnectionPoint(url.data(), &second), kAddressInUse);
    EXPECT_FALSE(second);

    // No client: the accept times out after its second.
    CComPtr<IQVNetConnection> none;
    start = steady_clock::now();
    EXPECT_EQ(pair.point->GetConnection(&none, 1000), kTimedOut);
    // 900 ms rather than 1000 allows for timer slack; the upper bound catches a wait that ignores
    // its time-out.
    EXPECT_GE(MsSince(start), 900);
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_FALSE(none);

    // One waiter at a time; the first one still gets the next client.
    std::atomic<HRESULT> waiterResult{E_UNEXPECTED};
    CComPtr<IQVNetConnection> accepted;
    // The waiter blocks for up to 10 s while this thread polls until it sees it waiting; only then
    // does a plain host socket connect, so the client must go to the waiter that was already
    // there.
    std::thread waiter([&] { waiterResult = WaitForClient(pair.point, &accepted, 10000); });
    EXPECT_EQ(WaitUntilSomeoneWaits(pair.point), kInProgress);
    int host = HostConnect(port);
    waiter.join();
    EXPECT_EQ(waiterResult.load(), S_OK);
    EXPECT_TRUE(accepted);

    // A reset from the far end is returned by the receive.
    HostReset(host);
    HRESULT hr = kTimedOut;
    start = steady_clock::now();
    while (hr == kTimedOut && MsSince(start) < 10000) hr = accepted->Recv(buffer, sizeof(buffer), &received, 500);
    EXPECT_EQ(hr, kReset);
    EXPECT_EQ(accepted->IsConnected(), S_FALSE);

    // The end of data after the other side disconnects, on every call.
    EXPECT_EQ(pair.server->Disconnect(), S_OK);
    // The first pass blocks for up to 5 s, the second does not block at all; both must report
    // success with zero bytes.
    for (ULONG nTimeout : {5000u, 0u}) {
        EXPECT_EQ(pair.client->Recv(buffer, sizeof(buffer), &received, nTimeout), S_OK);
        EXPECT_EQ(received, 0u);
    }

    // Nothing listens on a free port.
    std::u16string closed = LoopbackUrl(FreeLoopbackPort());
    CComPtr<IQVNetConnection> refused;
    EXPECT_EQ(m_manager->Connect(closed.data(), &refused, 5000), kRefused);
    EXPECT_FALSE(refused);

    // A scheme without a row.
    std::u16string unknown = u"nosuch://127.0.0.1:" + url.substr(20);
    EXPECT_EQ(m_manager->Connect(unknown.data(), &refused, 5000), kNotFound);
}

TEST_F(Component, CloseFromAnotherThreadEndsAWaitingAccept) {
    const uint16_t port = FreeLoopbackPort();
    std::u16string url = LoopbackUrl(port);
    CComPtr<IQVNetConnectionPoint> point;
    ASSERT_EQ(m_manager->CreateConnectionPoint(url.data(), &point), S_OK);
    // Starts at S_OK so that the FAILED check below can only pass if the waiter stored its own
    // result.
    std::atomic<HRESULT> waiterResult{S_OK};
    std::atomic<long long> waiterMs{0};
    std::thread waiter([&] {
        CComPtr<IQVNetConnection> connection;
        const auto start = steady_clock::now();
        waiterResult = WaitForClient(point, &connection, 30000);
        waiterMs = MsSince(start);
    });
    EXPECT_EQ(WaitUntilSomeoneWaits(point), kInProgress);
    // The waiter has a 30 s time-out; Close must end its wait well inside 10 s, and WaitForClient
    // retries only on kInProgress, so a failure ends it.
    EXPECT_EQ(point->Close(), S_OK);
    waiter.join();
    EXPECT_TRUE(FAILED(waiterResult.load()));
    EXPECT_LT(waiterMs.load(), 10000);
    // The port is free again for a new point.
    point.Release();
    // A new point on the same URL succeeds only if closing and releasing the old one gave the port
    // back.
    EXPECT_EQ(m_manager->CreateConnectionPoint(url.data(), &point), S_OK);
}

TEST_F(Component, AUrlWithoutAPortListensOnTheDefaultPort) {
    std::u16string url = u"qvtcpip://127.0.0.1";
    CComPtr<IQVNetConnectionPoint> point;
    const HRESULT hr = m_manager->CreateConnectionPoint(url.data(), &point);
    // The default port can be held by something else on the machine, so that case is skipped
    // rather than failed.
    if (hr == kAddressInUse) GTEST_SKIP() << "port 27015 is in use on this machine";
    ASSERT_EQ(hr, S_OK);
    int client = HostConnect(QVNET_DEFAULT_PORT);
    EXPECT_GE(client, 0);
    CComPtr<IQVNetConnection> connection;
    EXPECT_EQ(point->GetConnection(&connection, 5000), S_OK);
    HostClose(client);
}

TEST_F(Component, ConnectAndDisconnectCyclesLeaveNothingBehind) {
    const uint16_t port = FreeLoopbackPort();
    std::u16string url = LoopbackUrl(port);
    CComPtr<IQVNetConnectionPoint> point;
    ASSERT_EQ(m_manager->CreateConnectionPoint(url.data(), &point), S_OK);
    // Returns an AssertionResult so a failure names its step and hex code; client and server are
    // released on every return.
    auto cycle = [&]() -> ::testing::AssertionResult {
        CComPtr<IQVNetConnection> client, server;
        HRESULT hr = m_manager->Connect(url.data(), &client, 5000);
        if (hr != S_OK) return ::testing::AssertionFailure() << "Connect " << std::hex << hr;
        hr = point->GetConnection(&server, 5000);
        if (hr != S_OK) return ::testing::AssertionFailure() << "GetConnection " << std::hex << hr;
        BYTE byte = 0x5A;
        // A null count of bytes sent is accepted by Send here.
        if (client->Send(&byte, 1, nullptr, 5000, 0, 0) != S_OK) return ::testing::AssertionFailure() << "Send";
        ULONG received = 0;
        BYTE echo = 0;
        hr = server->Recv(&echo, 1, &received, 5000);
        if (hr != S_OK || received != 1 || echo != byte) return ::testing::AssertionFailure() << "Recv";
        // One side disconnects, the other goes with its last reference.
        client->Disconnect();
        return ::testing::AssertionSuccess();
    };
    // One cycle before the baseline, so whatever the first connection starts is already counted in
    // it.
    ASSERT_TRUE(cycle());
    // A worker's task outlives the wait for its end by a moment (longer
    // under the sanitizers): the counts are taken once they have settled.
    auto settled = [](int (*count)()) {
        // Samples every 20 ms until ten readings in a row are equal (about 200 ms unchanged) or 5
        // s have passed; the last reading is returned either way.
        int last = count();
        int steady = 0;
        const auto start = steady_clock::now();
        while (steady < 10 && MsSince(start) < 5000) {
            std::this_thread::sleep_for(milliseconds(20));
            const int now = count();
            steady = now == last ? steady + 1 : 0;
            last = now;
        }
        return last;
    };
    const int descriptors = settled(CountOpenDescriptors);
    const int threads = settled(CountThreads);
    const auto start = steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(cycle()) << "cycle " << i;
        // 120 s for all 1000 cycles, checked after each cycle so a slow run stops at the cycle
        // where it went over.
        ASSERT_LT(MsSince(start), 120000) << "cycle " << i;
    }
    EXPECT_EQ(settled(CountOpenDescriptors), descriptors);
    EXPECT_EQ(settled(CountThreads), threads);
}

}  // namespace
}  // namespace netcontest
