/*
 * Registers the component once per suite by running vorn-regsvr as a child process, gives each
 * test a fresh protocol manager through COM, and builds a listening point with connected client
 * and server ends from one loopback URL.
 */
#include "tests/e2e/netcon/e2efixture.h"

#include "tests/support/childpeer.h"
#include "tests/netcon/hostsocket.h"

namespace netcontest {

using vorn::test::ChildPeer;

// -1 when the child cannot be started, else Wait's result; output is captured in either case so
// asserts can show it.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output) {
    ChildPeer child;
    if (!child.Start(argv)) return -1;
    const int code = child.Wait(timeoutMs);
    if (output) *output = child.Output();
    return code;
}

void RegisteredComponent::SetUpTestSuite() {
    // One multithreaded apartment for the whole suite; its result is not checked.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::string output;
    const int code = RunProgram({VORN_REGSVR, VORN_QVNETCON}, 60000, &output);
    ASSERT_EQ(code, 0) << output;
}

void RegisteredComponent::TearDownTestSuite() { CoUninitialize(); }

// Every test gets its own manager, released with the fixture.
void RegisteredComponent::SetUp() { ASSERT_EQ(m_manager.CoCreateInstance(CLSID_QVNetProtocolManager), S_OK); }

::testing::AssertionResult MakePair(IQVNetProtocolManager* manager, uint16_t port, ConnectedPair* pair) {
    std::u16string url = LoopbackUrl(port);
    // The point must listen before Connect, and GetConnection accepts the client that Connect
    // made; each failing step is returned with its hex code.
    HRESULT hr = manager->CreateConnectionPoint(url.data(), &pair->point);
    if (hr != S_OK) return ::testing::AssertionFailure() << "CreateConnectionPoint: " << std::hex << hr;
    hr = manager->Connect(url.data(), &pair->client, 5000);
    if (hr != S_OK) return ::testing::AssertionFailure() << "Connect: " << std::hex << hr;
    hr = pair->point->GetConnection(&pair->server, 5000);
    if (hr != S_OK) return ::testing::AssertionFailure() << "GetConnection: " << std::hex << hr;
    return ::testing::AssertionSuccess();
}

}  // namespace netcontest
