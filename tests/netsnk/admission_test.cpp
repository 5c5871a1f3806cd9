// Which handshake gives up its slot when every slot is taken: the oldest of
// the peer address that opened the most connections lately and holds the
// most slots, so that one host's flood pushes out its own sockets and not an
// older client of another host, even when its sockets come and go too fast
// to hold many slots at once.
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
    explicit SilentTransport(const char16_t* address) : FakeTransport(address) { KeepPeer(); }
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

TEST(Admission, AnAddressThatOpenedManyLatelyLosesFirstThoughItHoldsOneSlot) {
    CNetSnk* sink = NewSink();
    constexpr size_t kSlots = CAdmission::kMaxHandshakes;
    constexpr int kBurst = 100;
    // The oldest handshake is another host's. The flooding host's sockets
    // close at once (the fake's read finds the end), so that it holds one
    // slot at the end like every other address.
    SilentTransport other(u"10.0.0.2");
    std::vector<std::unique_ptr<FakeTransport>> burst;
    for (int i = 0; i < kBurst; i++) burst.emplace_back(new FakeTransport(u"10.0.0.1"));
    SilentTransport flooder(u"10.0.0.1");
    std::vector<std::unique_ptr<SilentTransport>> singles;
    std::vector<std::u16string> addresses;
    for (size_t i = 0; i + 2 < kSlots; i++) {
        addresses.push_back(u"10.1." + std::u16string(1, u'0' + (char16_t)(i / 100)) +
                            std::u16string(1, u'0' + (char16_t)(i / 10 % 10)) + u"." +
                            std::u16string(1, u'0' + (char16_t)(i % 10)));
    }
    for (const auto& a : addresses) singles.emplace_back(new SilentTransport(a.c_str()));
    SilentTransport newcomer(u"10.2.0.1");
    {
        CAdmission admission(sink);
        LONG id = 1;
        auto admit = [&](FakeTransport* t) {
            CNetSnkConnection* p = new CNetSnkConnection(t, id++);
            p->Interface()->AddRef();
            return admission.Admit(p, TRUE, FALSE);
        };
        ASSERT_EQ(admit(&other), S_OK);
        for (auto& t : burst) ASSERT_EQ(admit(t.get()), S_OK);
        EXPECT_TRUE(Eventually([&] {
            for (auto& t : burst)
                if (t->m_cDisconnects.load() == 0) return false;
            return true;
        })) << "the burst's handshakes end as their clients close";
        ASSERT_EQ(admit(&flooder), S_OK);
        for (auto& t : singles) ASSERT_EQ(admit(t.get()), S_OK);
        ASSERT_EQ(admit(&newcomer), S_OK);
        EXPECT_TRUE(Eventually([&] { return flooder.m_cDisconnects.load() > 0; }))
            << "the host that opened a hundred sockets a moment ago gives up its slot";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(other.m_cDisconnects.load(), 0) << "the oldest handshake, of a quiet host, keeps its slot";
        for (size_t i = 0; i < singles.size(); i++) EXPECT_EQ(singles[i]->m_cDisconnects.load(), 0) << i;
        EXPECT_EQ(newcomer.m_cDisconnects.load(), 0);
        admission.EndAll();
    }
    EXPECT_EQ(ConnectionCount(sink), 0);
    sink->NonDelegatingRelease();
}

}  // namespace
}  // namespace snktest
