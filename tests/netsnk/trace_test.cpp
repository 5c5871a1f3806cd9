// The sink's trace lines, in a program whose trace flags send them to the
// debugger output (stderr with VORN_DEBUG_OUTPUT set): the lines of the
// accept loop and the fan-out appear, and no credential ever does.
#include <cstdlib>
#include <string>

#include "tests/netsnk/sockfixture.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_ON | TRACE_DEBUGGER;

namespace snktest {
namespace {

class Trace : public SinkOnSockets {
protected:
    void SetUp() override {
        setenv("VORN_DEBUG_OUTPUT", "1", 1);
        SinkOnSockets::SetUp();
    }
    void TearDown() override {
        SinkOnSockets::TearDown();
        unsetenv("VORN_DEBUG_OUTPUT");
    }
};

TEST_F(Trace, TheAcceptLoopAndTheFanOutSayWhatHappenedButNoSecret) {
    Connect();
    ASSERT_EQ(
        m_sink->SetFileName(Utf16("zksf://alice:s3cr3t-word@127.0.0.1:" + std::to_string(m_port)).c_str(), nullptr),
        S_OK);
    LONG index = 0;
    BSTR user = SysAllocString(u"bob");
    BSTR password = SysAllocString(u"p4ss-phrase");
    ASSERT_EQ(m_sink->AddUser(user, password, &index), S_OK);
    SysFreeString(user);
    SysFreeString(password);

    testing::internal::CaptureStderr();
    ASSERT_EQ(Pause(), S_OK);
    int fd = Client();
    ASSERT_EQ(Deliver(Bytes(100)), S_OK);
    std::vector<BYTE> got(100);
    ASSERT_EQ(HostReadExactly(fd, got.data(), got.size(), 5000), got.size());
    // The client goes with a reset; the next sample fails on it.
    netcontest::HostReset(fd);
    m_clients.clear();
    EXPECT_TRUE(Eventually([&] {
        Deliver(Bytes(100));
        return ConnectionCount(m_sink) == 0;
    }));
    ASSERT_EQ(m_source->Stop(), S_OK);
    ASSERT_EQ(m_sink->Stop(), S_OK);
    m_sink->SetFileName(nullptr, nullptr);
    EXPECT_EQ(m_sink->Pause(), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    std::string out = testing::internal::GetCapturedStderr();

    EXPECT_NE(out.find("NetSnk::RunLoop: Accepting connection(1)..."), std::string::npos) << out;
    EXPECT_NE(out.find("CNetSnkConnection:Add(0x"), std::string::npos) << out;
    EXPECT_NE(out.find("NetSnk::Receive: p->Deliver failed "), std::string::npos) << out;
    EXPECT_NE(out.find("CNetSnk::RunLoop: no address to listen on"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << "a password from the address was traced";
    EXPECT_EQ(out.find("p4ss"), std::string::npos) << "a user's password was traced";
}

}  // namespace
}  // namespace snktest
