// Which handshake gives up its slot when every slot is taken: the oldest of
// the peer address holding the most, so that one host's flood pushes out its
// own sockets and not an older client of another host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "netsnk/admission.h"
#include "tests/netsnk/snktest.h"

namespace snktest {
namespace {

// A client that never answers: every read waits a little and times out.
class SilentTransport : public FakeTransport {
public:
    explicit SilentTransport(const char16_t* address) : FakeTransport(address) {}
    STDMETHODIMP Recv(BYTE*, ULONG, ULONG* pcb, ULONG nTimeout) override {
        if (pcb) *pcb = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(nTimeout < 10 ? nTimeout : 10));
        return QVNET_E_TIMEDOUT;
    }
};

bool Eventually(const std::function<bool()>& f, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(Admission, AFullHouseGivesUpTheOldestSlotOfTheBusiestAddress) {
    CNetSnk* sink = NewSink();
    constexpr size_t kSlots = CAdmission::kMaxHandshakes;
    // The other host's client is the oldest of all; the flooding host holds
    // every other slot, and then one more of its sockets comes.
    std::vector<std::unique_ptr<SilentTransport>> transports;
    transports.emplace_back(new SilentTransport(u"10.0.0.2"));
    for (size_t i = 1; i <= kSlots; i++) transports.emplace_back(new SilentTransport(u"10.0.0.1"));
    {
        CAdmission admission(sink);
        for (size_t i = 0; i < transports.size(); i++) {
            CNetSnkConnection* p = new CNetSnkConnection(transports[i].get(), (LONG)i + 1);
            p->Interface()->AddRef();
            ASSERT_EQ(admission.Admit(p, TRUE, FALSE), S_OK) << i;
            if (i + 1 == kSlots) {
                // Every handshake has sent its offer and waits.
                EXPECT_TRUE(Eventually([&] {
                    for (size_t k = 0; k <= i; k++) {
                        if (transports[k]->Sent().empty()) return false;
                    }
                    return true;
                }));
            }
        }
        EXPECT_TRUE(Eventually([&] { return transports[1]->m_cDisconnects.load() > 0; }))
            << "the flooding host's oldest socket is dropped";
        // Well past the dropped one's last read slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(transports[0]->m_cDisconnects.load(), 0) << "the other host keeps its slot";
        for (size_t i = 2; i < transports.size(); i++) EXPECT_EQ(transports[i]->m_cDisconnects.load(), 0) << i;
        admission.EndAll();
        for (const auto& t : transports) EXPECT_GT(t->m_cDisconnects.load(), 0) << "ended and dropped";
    }
    EXPECT_EQ(ConnectionCount(sink), 0);
    sink->NonDelegatingRelease();
}

}  // namespace
}  // namespace snktest
