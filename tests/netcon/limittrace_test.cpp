// The descriptor limit's trace lines, in a program whose trace flags send
// them to the debugger output (stderr with VORN_DEBUG_OUTPUT set): an accept
// loop that meets the limit again and again says so once, and once more when
// it accepts again, instead of a line per try.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "filtercommon/traceflags.h"
#include "netcon/qvtcpipconnection.h"
#include "netcon/qvtcpipconnectionpoint.h"
#include "netcon/qvtcpipprotocol.h"
#include "tests/netcon/hostsocket.h"

extern const DWORD TraceFlags = TRACE_ON | TRACE_DEBUGGER;

namespace {

using namespace netcontest;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(DescriptorLimitTrace, TheLimitIsTracedOncePerStretchAndTheRecoveryOnce) {
    setenv("VORN_DEBUG_OUTPUT", "1", 1);
    const uint16_t port = FreeLoopbackPort();
    CComObject<CQVTcpipProtocol>* protocol = nullptr;
    ASSERT_EQ(CComObject<CQVTcpipProtocol>::CreateInstance(&protocol), S_OK);
    CComPtr<IQVNetProtocol> holder(protocol);
    std::u16string url = LoopbackUrl(port);
    CComPtr<IQVNetConnectionPoint> point;
    ASSERT_EQ(holder->CreateConnectionPoint(url.data(), &point), S_OK);
    CComPtr<IQVNetConnection> connection;
    // The first wait takes this thread's wake-up descriptor while one is
    // free.
    EXPECT_EQ(point->GetConnection(&connection, 10), HRESULT_FROM_WIN32(WSAETIMEDOUT));
    const int client = HostConnect(port);
    ASSERT_GE(client, 0);
    // The capture's file is opened before the descriptors run out.
    testing::internal::CaptureStderr();
    {
        DescriptorFill fill;
        ASSERT_TRUE(fill.Full());
        for (int i = 0; i < 5; i++) EXPECT_EQ(point->GetConnection(&connection, 1000), HRESULT_FROM_WIN32(WSAEMFILE));
        fill.Release(16);
        EXPECT_EQ(point->GetConnection(&connection, 5000), S_OK);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    unsetenv("VORN_DEBUG_OUTPUT");
    EXPECT_EQ(Count(out, "(no descriptor free)"), 1u) << out;
    EXPECT_EQ(Count(out, "descriptors free again"), 1u) << out;
    connection.Release();
    HostClose(client);
}

}  // namespace
