// IQVNetMux through its vtable: defaults, what each property refuses, and
// the properties that may change only while the filter is stopped.
#include <cmath>
#include <limits>

#include "tests/netmux/muxfixture.h"

namespace muxtest {
namespace {

using Automation = MuxFixture;

// The locals start at non-default values, so a getter that returned S_OK without writing its
// output would fail here. The defaults shown are a limit of -1, not live, a 5 s queue, no
// encryption and the key text "tinderly".
TEST_F(Automation, DefaultsAndInterfaces) {
    LONG limit = 0;
    VARIANT_BOOL live = VARIANT_TRUE;
    DOUBLE seconds = 0;
    NetMux_Encryption mode = NetMux_Encryption_AES_256;
    BSTR key = nullptr;
    EXPECT_EQ(m_mux->get_BitRateLimit(&limit), S_OK);
    EXPECT_EQ(limit, -1);
    EXPECT_EQ(m_mux->get_LiveSource(&live), S_OK);
    EXPECT_EQ(live, VARIANT_FALSE);
    EXPECT_EQ(m_mux->get_MaxQueueDuration(&seconds), S_OK);
    EXPECT_EQ(seconds, 5.0);
    EXPECT_EQ(m_mux->get_UseEncryption(&mode), S_OK);
    EXPECT_EQ(mode, NetMux_Encryption_None);
    ASSERT_EQ(m_mux->get_EncryptionKey(&key), S_OK);
    // The BSTR is compared using its own length, so embedded zero characters would count. The
    // caller owns the returned string and must free it.
    EXPECT_EQ(std::u16string(key, SysStringLen(key)), u"tinderly");
    SysFreeString(key);

    // All four IIDs must hand back the very same pointer as IQVNetMux, so the older interfaces and
    // IDispatch are one object face. Each successful QueryInterface adds a reference, which the
    // Release inside the loop gives back.
    IUnknown* pUnk = m_mux->GetInner();
    for (const IID* iid : {&IID_IQVNetMux, &IID_IQVNetMux2, &IID_IQVNetMux1, &IID_IDispatch}) {
        void* pv = nullptr;
        ASSERT_EQ(pUnk->QueryInterface(*iid, &pv), S_OK);
        EXPECT_EQ(pv, static_cast<void*>(static_cast<IQVNetMux*>(m_mux)));
        static_cast<IUnknown*>(pv)->Release();
    }
    // A null output pointer is refused with E_POINTER.
    EXPECT_EQ(pUnk->QueryInterface(IID_IQVNetMux, nullptr), E_POINTER);
}

// Each getter and WriteMessage checks its pointer before doing anything else, so no sink or
// streaming state is needed for this test.
TEST_F(Automation, GettersRefuseANullPointer) {
    EXPECT_EQ(m_mux->get_BitRate(nullptr), E_POINTER);
    EXPECT_EQ(m_mux->get_BitRateLimit(nullptr), E_POINTER);
    EXPECT_EQ(m_mux->get_LiveSource(nullptr), E_POINTER);
    EXPECT_EQ(m_mux->get_MaxQueueDuration(nullptr), E_POINTER);
    EXPECT_EQ(m_mux->get_UseEncryption(nullptr), E_POINTER);
    EXPECT_EQ(m_mux->get_EncryptionKey(nullptr), E_POINTER);
    EXPECT_EQ(m_mux->WriteMessage(nullptr), E_POINTER);
}

TEST_F(Automation, MaxQueueDurationTakesOnlyTimesThatFitItsUnits) {
    const double inf = std::numeric_limits<double>::infinity();
    // Every case starts from 5 s, which is 50,000,000 units of 100 ns. Zero, negatives, NaN,
    // infinity and values whose unit count leaves the signed 64-bit range are refused. 0.00000005
    // s is half a unit, so it is stored as 0 and accepted, unlike 0.0 itself. 2.25 s becomes
    // 22,500,000 units.
    struct {
        double seconds;
        HRESULT hr;
        REFERENCE_TIME stored;
    } cases[] = {
        {0.0, E_INVALIDARG, 0},
        {-1.0, E_INVALIDARG, 0},
        {std::nan(""), E_INVALIDARG, 0},
        {inf, E_INVALIDARG, 0},
        // 10^13 s x 10^7 leaves the signed 64-bit range; 9 x 10^11 s does not.
        {1e13, E_INVALIDARG, 0},
        {922337203685.4775807, E_INVALIDARG, 0},
        {9e11, S_OK, 9000000000000000000LL},
        {0.5, S_OK, 5000000},
        {0.00000005, S_OK, 0},
        {2.25, S_OK, 22500000},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(m_mux->put_MaxQueueDuration(5.0), S_OK);
        EXPECT_EQ(m_mux->put_MaxQueueDuration(c.seconds), c.hr) << c.seconds;
        // After a refusal the stored value must still be the 50,000,000 units set just before, so
        // a failed put leaves the old duration untouched.
        EXPECT_EQ(m_mux->GetMaxQueueDuration(), c.hr == S_OK ? c.stored : 50000000) << c.seconds;
    }
}

// Any nonzero value, such as 2, is read back as VARIANT_TRUE and not as the raw number.
TEST_F(Automation, LiveSourceStoresWhetherTheValueIsNonZero) {
    VARIANT_BOOL live = VARIANT_FALSE;
    ASSERT_EQ(m_mux->put_LiveSource(2), S_OK);
    ASSERT_EQ(m_mux->get_LiveSource(&live), S_OK);
    EXPECT_EQ(live, VARIANT_TRUE);
    ASSERT_EQ(m_mux->put_LiveSource(VARIANT_FALSE), S_OK);
    ASSERT_EQ(m_mux->get_LiveSource(&live), S_OK);
    EXPECT_EQ(live, VARIANT_FALSE);
}

// Enumeration values outside the known modes (3 and -1) are refused. A null key is taken as the
// empty text, and it is read back as a non-null BSTR of length zero.
TEST_F(Automation, EncryptionSettingsChangeOnlyWhileStopped) {
    EXPECT_EQ(m_mux->put_UseEncryption((NetMux_Encryption)3), E_INVALIDARG);
    EXPECT_EQ(m_mux->put_UseEncryption((NetMux_Encryption)-1), E_INVALIDARG);
    EXPECT_EQ(m_mux->put_EncryptionKey(nullptr), S_OK);
    BSTR key = nullptr;
    ASSERT_EQ(m_mux->get_EncryptionKey(&key), S_OK);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(SysStringLen(key), 0u);
    SysFreeString(key);

    // Once the filter is paused, both encryption properties answer VFW_E_WRONG_STATE. After Stop
    // the same key is accepted.
    AddSink();
    ASSERT_EQ(Pause(), S_OK);
    EXPECT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_AES_128), VFW_E_WRONG_STATE);
    BSTR other = SysAllocString(u"other");
    EXPECT_EQ(m_mux->put_EncryptionKey(other), VFW_E_WRONG_STATE);
    Stop();
    EXPECT_EQ(m_mux->put_EncryptionKey(other), S_OK);
    SysFreeString(other);
    ASSERT_EQ(m_mux->get_EncryptionKey(&key), S_OK);
    EXPECT_EQ(std::u16string(key, SysStringLen(key)), u"other");
    SysFreeString(key);
}

// Pause succeeds with AES-256 on even though no key material exists yet. GetState with a zero
// timeout reports Paused.
TEST_F(Automation, EncryptionStartsWithoutAKeyAndRefusesMessagesUntilTheFirstSample) {
    AddSink();
    ASSERT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_AES_256), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    FILTER_STATE state = State_Stopped;
    ASSERT_EQ(m_mux->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Paused);

    // No key exists before the first header group, so an encrypted message
    // is refused without using up a sequence number.
    BSTR text = SysAllocString(u"hi");
    EXPECT_EQ(m_mux->WriteMessage(text), VFW_E_WRONG_STATE);
    Stop();
    ASSERT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_None), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    // With encryption off, the same text goes out as packet sequence 0, which shows the refused
    // attempt used no sequence number.
    ASSERT_EQ(m_mux->WriteMessage(text), S_OK);
    SysFreeString(text);
    std::vector<streamreader::Packet> packets = Packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sequence, 0);
}

// While stopped, WriteMessage fails with whatever error the output pin reports, and no byte
// reaches the sink.
TEST_F(Automation, AMessageWhileStoppedFailsWithTheOutputPinsError) {
    AddSink();
    BSTR text = SysAllocString(u"lost");
    EXPECT_TRUE(FAILED(m_mux->WriteMessage(text)));
    SysFreeString(text);
    EXPECT_EQ(m_sink->ByteCount(), 0);
}

// Stop while stopped and Pause while paused both return S_OK. Run followed by Pause ends in
// Paused.
TEST_F(Automation, StateChangesToTheCurrentStateDoNothing) {
    AddSink();
    EXPECT_EQ(m_mux->Stop(), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    EXPECT_EQ(m_mux->Pause(), S_OK);
    EXPECT_EQ(m_mux->Run(0), S_OK);
    EXPECT_EQ(m_mux->Pause(), S_OK);
    FILTER_STATE state = State_Stopped;
    ASSERT_EQ(m_mux->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
}

// Counts the streaming hooks, to see that a failed start is undone. It also
// notes whether a worker already ran while it was being built: one started
// by a base constructor would call through this object while its own part
// is still unbuilt.
class CountingMux : public CNetMux {
public:
    // ThreadExists is checked in the constructor body, after the CNetMux constructor has finished.
    // The field's TRUE default makes the test fail if this check never runs.
    CountingMux() : CNetMux(nullptr) { m_bWorkerWhileBuilt = ThreadExists(); }
    // The hook only counts; it then forwards to the base so streaming behaves as usual.
    HRESULT OnStartStreaming() override {
        m_cStarts++;
        return CNetMux::OnStartStreaming();
    }
    HRESULT OnStopStreaming() override {
        m_cStops++;
        return CNetMux::OnStopStreaming();
    }
    int m_cStarts = 0;
    int m_cStops = 0;
    BOOL m_bWorkerWhileBuilt = TRUE;
};

// The worker starts once the filter is complete: with the filter when the
// class factory makes it, at the first Pause when a derived class is built
// directly.
TEST(AutomationPause, TheWorkerStartsOnlyOnACompleteFilter) {
    // A multiplexer built directly has no worker until its first Pause on a connected output.
    auto* pMux = new CountingMux;
    Ref<CountingMux> mux(pMux);
    EXPECT_FALSE(pMux->m_bWorkerWhileBuilt);
    EXPECT_FALSE(pMux->ThreadExists());
    auto* pSink = new SinkFilter;
    Ref<SinkFilter> sink(pSink);
    IPin* pOutput = static_cast<IPin*>(pMux->GetOutputPin());
    ASSERT_EQ(ConnectPins(pOutput, pSink->Pin()), S_OK);
    ASSERT_EQ(pMux->Pause(), S_OK);
    EXPECT_TRUE(pMux->ThreadExists());
    EXPECT_EQ(pMux->Stop(), S_OK);
    DisconnectPins(pOutput, pSink->Pin());

    HRESULT hr = S_OK;
    // The class-factory path makes a multiplexer whose worker already exists when CreateInstance
    // returns.
    auto* pMade = static_cast<CNetMux*>(CNetMux::CreateInstance(nullptr, &hr));
    ASSERT_NE(pMade, nullptr);
    Ref<CNetMux> made(pMade);
    EXPECT_TRUE(pMade->ThreadExists());
}

// A sink whose commit fails makes Pause return E_OUTOFMEMORY. The start hook ran once and the stop
// hook once to undo it, and the state is back to Stopped.
TEST(AutomationPause, AFailedActivationUndoesTheStart) {
    auto* pMux = new CountingMux;
    Ref<CountingMux> mux(pMux);
    auto* pSink = new SinkFilter;
    Ref<SinkFilter> sink(pSink);
    IPin* pOutput = static_cast<IPin*>(pMux->GetOutputPin());
    ASSERT_EQ(ConnectPins(pOutput, pSink->Pin()), S_OK);
    pSink->m_bFailCommit = true;

    EXPECT_EQ(pMux->Pause(), E_OUTOFMEMORY);
    EXPECT_EQ(pMux->m_cStarts, 1);
    EXPECT_EQ(pMux->m_cStops, 1);
    FILTER_STATE state = State_Running;
    pMux->GetState(0, &state);
    EXPECT_EQ(state, State_Stopped);

    // Once the failure is cleared the next Pause succeeds, so the undone start left nothing behind
    // that blocks a new one.
    pSink->m_bFailCommit = false;
    EXPECT_EQ(pMux->Pause(), S_OK);
    pMux->Stop();
    DisconnectPins(pOutput, pSink->Pin());
}

}  // namespace
}  // namespace muxtest
