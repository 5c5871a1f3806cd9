// Encrypted streams through the demultiplexer: streams encrypted by the
// independent AES layer of tests/support, key callbacks found through the
// graph's site or the running object table, wrong keys, mode switches,
// damaged ciphertext, and recordings of encrypted streams.
#include <fstream>
#include <iterator>
#include <set>

#include "tests/support/aeslayer.h"
#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"
#include "netdmx/netdmxsecuritymgr.h"
#include "tests/support/testsupport.h"
#include "tests/support/outerunknown.h"

namespace dmxtest {
namespace {

// One second in the 100-nanosecond units of the stream times, for example TwoStreams(w, 3 *
// kSecond, 5) puts the base time at 3 s.
constexpr int64_t kSecond = 10000000;

// Answers GetKey with its texts in turn (the last one again when they run
// out), or with a failure.
class KeyCallback : public IQVNetDmxSecurity {
public:
    explicit KeyCallback(std::vector<std::u16string> texts) : m_texts(std::move(texts)) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IQVNetDmxSecurity) {
            *ppv = static_cast<IQVNetDmxSecurity*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts only go up and down and nothing is deleted, because each callback lives on the
    // test's stack; ARevokedRegistrationIsNotAsked reads m_cRef to check that the references taken
    // were given back.
    STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return (ULONG)--m_cRef; }
    // m_cCalls goes up before the failure check, so a failing call is still counted. With texts
    // {"wrong", "right"} the first call answers index 0, the second min(2, 2) - 1 = 1, and a third
    // min(3, 2) - 1 = 1 again. With no texts it answers an empty string.
    STDMETHODIMP GetKey(IUnknown* pGraph, IUnknown* pFilter, LPWSTR* pKey) override {
        m_cCalls++;
        // The flag starts true and is ANDed, so it stays false once any single call lacks the
        // graph or the filter.
        m_bHadGraphAndFilter = m_bHadGraphAndFilter && pGraph && pFilter;
        if (FAILED(m_hrFail)) return m_hrFail;
        const std::u16string& text =
            m_texts.empty() ? std::u16string() : m_texts[std::min(m_cCalls, (int)m_texts.size()) - 1];
        // The string is allocated with the COM task allocator because the caller owns and frees
        // the returned key; one extra char16_t holds the terminating zero.
        auto* p = static_cast<char16_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
        std::copy(text.begin(), text.end(), p);
        p[text.size()] = 0;
        *pKey = p;
        return S_OK;
    }

    std::vector<std::u16string> m_texts;
    // A failing value here is returned as it is, and *pKey is left untouched.
    HRESULT m_hrFail = S_OK;
    int m_cCalls = 0;
    bool m_bHadGraphAndFilter = true;
    // This starts at 1 for the test's own reference, and that is the value a test expects back
    // after revocation.
    int m_cRef = 1;
};

// Offers one callback as the service SID_QVNetDmxSecurity.
class Site : public IServiceProvider {
public:
    explicit Site(IQVNetDmxSecurity* pSecurity) : m_pSecurity(pSecurity) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IServiceProvider) {
            *ppv = static_cast<IServiceProvider*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts, since the site is a stack object that the test keeps alive for the whole case.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // Only the security service is offered. The request goes on to the callback's own
    // QueryInterface, so the reference it takes counts on the callback.
    STDMETHODIMP QueryService(REFGUID guidService, REFIID riid, void** ppv) override {
        if (guidService != SID_QVNetDmxSecurity) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return m_pSecurity->QueryInterface(riid, ppv);
    }

private:
    IQVNetDmxSecurity* m_pSecurity;
};

// A graph with a site, as an application's graph manager has one.
class SiteGraph : public TestGraph, public IObjectWithSite {
public:
    // IObjectWithSite is added here; every other interface is answered by TestGraph.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IObjectWithSite) {
            *ppv = static_cast<IObjectWithSite*>(this);
            return S_OK;
        }
        return TestGraph::QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SetSite(IUnknown* pSite) override {
        // Only the raw pointer is kept, with no AddRef, so the site object has to outlive the
        // graph's use of it.
        m_pSite = pSite;
        return S_OK;
    }
    STDMETHODIMP GetSite(REFIID riid, void** ppv) override {
        // Without a site, GetSite fails. In the lookup-order test that sends the demultiplexer on
        // to the running-object-table registrations.
        if (!m_pSite) {
            *ppv = nullptr;
            return E_FAIL;
        }
        return m_pSite->QueryInterface(riid, ppv);
    }

private:
    IUnknown* m_pSite = nullptr;
};

// Registrations in the running object table, revoked when it goes.
class Registrations {
public:
    Registrations() {
        HRESULT hr = S_OK;
        // The manager is created with no outer object. Its IQVNetDmxSecurityMgr interface comes
        // through NonDelegatingQueryInterface and is held in m_manager.
        CUnknown* p = CNetDmxSecurityMgr::CreateInstance(nullptr, &hr);
        p->NonDelegatingQueryInterface(IID_IQVNetDmxSecurityMgr, (void**)m_manager.Out());
    }
    ~Registrations() {
        // Cookies still held are revoked here without checking, so registrations from a test that
        // stopped at an ASSERT are still revoked when the object leaves scope.
        for (ULONG cookie : m_cookies) m_manager->RevokeSecurity(cookie);
    }
    void ForGraph(IFilterGraph* pGraph, IQVNetDmxSecurity* pSecurity) {
        ULONG cookie = 0;
        // KeepAlive registration. An ASSERT inside this void helper returns only from the helper,
        // not from the test.
        ASSERT_EQ(m_manager->RegisterGraphSecurity(NetDmxSecurityMgr_Register_KeepAlive, pGraph, pSecurity, &cookie),
                  S_OK);
        m_cookies.push_back(cookie);
    }
    void ForProcess(IQVNetDmxSecurity* pSecurity) {
        ULONG cookie = 0;
        ASSERT_EQ(m_manager->RegisterProcessSecurity(NetDmxSecurityMgr_Register_KeepAlive, pSecurity, &cookie), S_OK);
        m_cookies.push_back(cookie);
    }
    // Each revocation is checked here. The list is then cleared so the destructor does not revoke
    // the same cookies again.
    void RevokeAll() {
        for (ULONG cookie : m_cookies) EXPECT_EQ(m_manager->RevokeSecurity(cookie), S_OK);
        m_cookies.clear();
    }

private:
    Ref<IQVNetDmxSecurityMgr> m_manager;
    std::vector<ULONG> m_cookies;
};

// The demultiplexer of a chain moved into a graph with a site.
void UseSiteGraph(DmxChain& chain, SiteGraph* pGraph) {
    // The demultiplexer leaves the chain's own graph for the site graph. Callers must rejoin
    // chain.graph before that graph is destroyed.
    ASSERT_EQ(chain.dmx->JoinFilterGraph(pGraph, u"demultiplexer"), S_OK);
}

// Outputs are connected only once ConnectInput has exposed them. Each sink is waited on, bounded
// by kWaitMs, before Stop, so every sample has been delivered before the samples are read.
void PlayAll(DmxChain& chain) {
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    ASSERT_EQ(chain.Run(), S_OK);
    for (int i = 0; i < chain.OutputCount(); i++) {
        EXPECT_TRUE(chain.Sink(i)->WaitForEndOfStream(kWaitMs)) << "output " << i;
    }
    chain.Stop();
}

// a is taken by value, so the caller's vector is not changed.
std::vector<ExpectedSample> Concat(std::vector<ExpectedSample> a, const std::vector<ExpectedSample>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Decryption : public DmxTest {};

// The name becomes the test name; mode is passed to EncryptStream (1 and 2 below).
struct ModeCase {
    const char* name;
    int mode;
};

class DecryptedPlay : public DmxTest, public ::testing::WithParamInterface<ModeCase> {};

// There are two header groups of five samples each, the second numbered from sample 5, followed by
// a message. All of it is encrypted under one key text, so the second group's header reuses the
// key and the callback is asked only once.
TEST_P(DecryptedPlay, AnEncryptedStreamPlaysLikeItsPlainFormAskingForTheKeyOnce) {
    StreamWriter w;
    TwoStreams(w, 3 * kSecond, 5);
    TwoStreams(w, 3 * kSecond, 5, 5);
    w.Message(u"secret note");
    ReaderScript script;
    script.bytes = aeslayer::EncryptStream(w.bytes(), u"open sesame", GetParam().mode);
    DmxChain chain(script);
    KeyCallback callback({u"open sesame"});
    Registrations registrations;
    registrations.ForProcess(&callback);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    // One output for each stream that TwoStreams describes: video 0 and audio 1.
    EXPECT_EQ(chain.OutputCount(), 2);
    PlayAll(chain);
    ExpectSamples(chain.Sink(0)->Samples(), Concat(TwoStreamsExpected(0, 5), TwoStreamsExpected(0, 5, 5)), "video");
    ExpectSamples(chain.Sink(1)->Samples(), Concat(TwoStreamsExpected(1, 5), TwoStreamsExpected(1, 5, 5)), "audio");
    Ref<IQVNetDmx> automation;
    chain.dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out());
    BSTR message = nullptr;
    // The message is returned as a BSTR owned by the caller. Its length is taken with SysStringLen
    // and it is freed afterwards.
    ASSERT_EQ(automation->ReadMessage(&message), S_OK);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::u16string(message, SysStringLen(message)), u"secret note");
    SysFreeString(message);
    // Header phase, the pull's two stream headers: one key text, with the
    // graph and the filter passed along.
    EXPECT_EQ(callback.m_cCalls, 1);
    EXPECT_TRUE(callback.m_bHadGraphAndFilter);
}

// Gives the test names the suffixes "aes128" and "aes256" instead of indexes.
INSTANTIATE_TEST_SUITE_P(Modes, DecryptedPlay, ::testing::Values(ModeCase{"aes128", 1}, ModeCase{"aes256", 2}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(Decryption, TheKeyCallbackIsFoundAtTheSiteThenForTheGraphThenForTheProcess) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    const Bytes stream = aeslayer::EncryptStream(w.bytes(), u"k", 1);
    // Bit flags, so one case can register several callbacks at once.
    enum Where { kSite = 1, kThisGraph = 2, kOtherGraph = 4, kProcess = 8 };
    const struct {
        const char* name;
        int registered;
        int asked;  // 0: none; the connection fails
    } cases[] = {
        {"all of them", kSite | kThisGraph | kProcess, kSite},
        {"graph and process", kThisGraph | kProcess, kThisGraph},
        {"another graph and the process", kOtherGraph | kProcess, kProcess},
        {"only another graph", kOtherGraph, 0},
        {"none", 0, 0},
    };
    // Each case builds a new chain, graphs and callbacks, so no registration carries over.
    // Registrations is declared last and is destroyed first, revoking its cookies before the
    // callbacks go.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderScript script;
        script.bytes = stream;
        DmxChain chain(script);
        SiteGraph graph, otherGraph;
        UseSiteGraph(chain, &graph);
        KeyCallback site({u"k"}), thisGraph({u"k"}), other({u"k"}), process({u"k"});
        Site siteObject(&site);
        Registrations registrations;
        // The site is set only for its bit; otherwise GetSite fails and the registrations are
        // consulted.
        if (c.registered & kSite) graph.SetSite(&siteObject);
        if (c.registered & kThisGraph) registrations.ForGraph(&graph, &thisGraph);
        if (c.registered & kOtherGraph) registrations.ForGraph(&otherGraph, &other);
        if (c.registered & kProcess) registrations.ForProcess(&process);
        // Without a callback that can be reached, the encrypted header cannot be read and the
        // connection reports VFW_E_INVALID_FILE_FORMAT.
        EXPECT_EQ(chain.ConnectInput(), c.asked ? S_OK : VFW_E_INVALID_FILE_FORMAT);
        EXPECT_EQ(site.m_cCalls, c.asked == kSite ? 1 : 0);
        EXPECT_EQ(thisGraph.m_cCalls, c.asked == kThisGraph ? 1 : 0);
        // A registration for another graph is never asked, even when it is the only one.
        EXPECT_EQ(other.m_cCalls, 0);
        EXPECT_EQ(process.m_cCalls, c.asked == kProcess ? 1 : 0);
        // The demultiplexer is moved back to the chain's graph before graph and otherGraph go out
        // of scope at the end of the iteration.
        chain.dmx->JoinFilterGraph(&chain.graph, u"demultiplexer");
    }
}

TEST_F(Decryption, ARevokedRegistrationIsNotAsked) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    ReaderScript script;
    script.bytes = aeslayer::EncryptStream(w.bytes(), u"k", 2);
    DmxChain chain(script);
    KeyCallback process({u"k"});
    Registrations registrations;
    registrations.ForProcess(&process);
    // Revoked before connecting: no callback is left to ask.
    registrations.RevokeAll();
    EXPECT_EQ(chain.ConnectInput(), VFW_E_INVALID_FILE_FORMAT);
    EXPECT_EQ(process.m_cCalls, 0);
    // Back to the test's own reference, so the references the manager took under KeepAlive were
    // released by the revocation.
    EXPECT_EQ(process.m_cRef, 1);
}

TEST_F(Decryption, AWrongKeyIsAskedThreeTimesAndTheNextHeaderAsksAgain) {
    StreamWriter w;
    TwoStreams(w, 0, 2);
    // Key text "right", mode 1. Each case answers with its own sequence of texts.
    const Bytes stream = aeslayer::EncryptStream(w.bytes(), u"right", 1);
    const struct {
        const char* name;
        std::vector<std::u16string> texts;
        HRESULT connect;
        int calls;
        // A second connection after a failed one: its result and the calls
        // in all.
        HRESULT reconnect;
        int totalCalls;
    } cases[] = {
        {"always wrong", {u"wrong"}, VFW_E_INVALID_FILE_FORMAT, 3, VFW_E_INVALID_FILE_FORMAT, 6},
        {"right at the second call", {u"wrong", u"right"}, S_OK, 2, S_OK, 0},
        {"right at the third call", {u"wrong", u"wrong", u"right"}, S_OK, 3, S_OK, 0},
        {"right only at the fourth call", {u"a", u"b", u"c", u"right"}, VFW_E_INVALID_FILE_FORMAT, 3, S_OK, 4},
        {"a prefix of the right text", {u"righ"}, VFW_E_INVALID_FILE_FORMAT, 3, VFW_E_INVALID_FILE_FORMAT, 6},
    };
    // For example, "right only at the fourth call" fails after a, b and c (3 calls); the
    // reconnection's first call gets "right", so the total is 4. For "always wrong", 3 + 3 = 6.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderScript script;
        script.bytes = stream;
        DmxChain chain(script);
        KeyCallback callback(c.texts);
        Registrations registrations;
        registrations.ForProcess(&callback);
        EXPECT_EQ(chain.ConnectInput(), c.connect);
        EXPECT_EQ(callback.m_cCalls, c.calls);
        // A reconnection is tried only after a failure. totalCalls is not read for cases that
        // connect.
        if (FAILED(c.connect)) {
            // The next stream header starts over with three attempts.
            EXPECT_EQ(chain.ConnectInput(), c.reconnect);
            EXPECT_EQ(callback.m_cCalls, c.totalCalls);
        }
    }
}

TEST_F(Decryption, ACallbackFailureOrANullTextEndsTheConnection) {
    StreamWriter w;
    TwoStreams(w, 0, 1);
    ReaderScript script;
    script.bytes = aeslayer::EncryptStream(w.bytes(), u"k", 1);
    DmxChain chain(script);
    KeyCallback callback({u"k"});
    // Every GetKey returns E_ACCESSDENIED. The connection passes that result on and makes no
    // further attempt, so there is exactly one call.
    callback.m_hrFail = E_ACCESSDENIED;
    Registrations registrations;
    registrations.ForProcess(&callback);
    EXPECT_EQ(chain.ConnectInput(), E_ACCESSDENIED);
    EXPECT_EQ(callback.m_cCalls, 1);
}

TEST_F(Decryption, KeyExchangesWithoutAnAesModeOrTooShortAreNoKey) {
    // 33 bytes is the prefix length: a mode byte, 16 salt bytes and 16 verifier bytes, as in the
    // prefix built in DamagedCiphertext below. All zero means mode 0.
    const Bytes noKey(33, 0);
    Bytes modeZero = noKey;
    // In mode 0, a plain stream header with base 4 s follows the prefix.
    Append(modeZero, StreamHeaderRecord(2, 4 * kSecond));
    Bytes modeThree(33, 0);
    modeThree[0] = 3;
    // Mode 3 with a full-length prefix of 0x11 bytes.
    Append(modeThree, Bytes(32, 0x11));
    const struct {
        const char* name;
        Bytes payload;
        HRESULT connect;
        int64_t baseTime;
    } cases[] = {
        // Mode 0: the record after the prefix is in clear.
        {"mode 0", modeZero, S_OK, 4 * kSecond},
        // Refused by the demultiplexer (E_INVALIDARG); the pin connection
        // reports its own failure for it.
        {"mode 3", modeThree, E_FAIL, 0},
        // Dropped; the plain header after it sets the stream up.
        {"shorter than the prefix", Bytes(20, 0), S_OK, kSecond},
    };
    // Each payload goes out as a type 7 record ahead of a plain TwoStreams group with base 1 s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamWriter w;
        w.Typed(7, c.payload);
        TwoStreams(w, kSecond, 1);
        ReaderScript script;
        script.bytes = w.bytes();
        DmxChain chain(script);
        KeyCallback callback({u"k"});
        Registrations registrations;
        registrations.ForProcess(&callback);
        const HRESULT hr = chain.ConnectInput();
        // Only success or failure is compared, because mode 3 comes back as the pin's own failure
        // code rather than the demultiplexer's.
        EXPECT_EQ(SUCCEEDED(hr), SUCCEEDED(c.connect)) << std::hex << hr;
        if (SUCCEEDED(c.connect)) {
            // In mode 0 the base comes from the header carried inside the record (4 s); after the
            // too-short record it comes from TwoStreams' header (1 s).
            EXPECT_EQ(chain.netdmx->BaseTime(), c.baseTime);
        }
        // None of these records asks for a key.
        EXPECT_EQ(callback.m_cCalls, 0);
    }
}

// Segments of one stream, each with its own encryption, the sequence
// numbers running on.
struct Segment {
    int mode;  // 0: plain
    std::u16string key;
    int firstSample;
};

// The sequence number carries on from segment to segment. Each encrypted segment gets the next
// salt, starting at 1, and plain segments use none. For example, modes {1, 2, 0, 1} get salts 1, 2
// and 3.
Bytes Segments(const std::vector<Segment>& segments, int count) {
    Bytes out;
    uint8_t sequence = 0;
    uint8_t salt = 1;
    for (const Segment& s : segments) {
        StreamWriter w(sequence);
        TwoStreams(w, kSecond, count, s.firstSample);
        sequence = w.nextSequence();
        Append(out, s.mode ? aeslayer::EncryptStream(w.bytes(), s.key, s.mode, salt++) : w.bytes());
    }
    return out;
}

TEST_F(Decryption, AModeSwitchAsksAgainAndAPlainHeaderSwitchesDecryptionOff) {
    ReaderScript script;
    // Samples 0-2 use mode 1 with "one", 3-5 mode 2 with "two", 6-8 are plain, and 9-11 use mode 1
    // with "two", three of each stream per segment.
    script.bytes = Segments({{1, u"one", 0}, {2, u"two", 3}, {0, u"", 6}, {1, u"two", 9}}, 3);
    DmxChain chain(script);
    // A third call gets "two" again, because the callback repeats its last text.
    KeyCallback callback({u"one", u"two"});
    Registrations registrations;
    registrations.ForProcess(&callback);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    // The header phase reads only the first segment's header.
    EXPECT_EQ(callback.m_cCalls, 1);
    PlayAll(chain);
    std::vector<ExpectedSample> video, audio;
    // Expected samples follow the segments in order, and each segment's first video sample is a
    // sync point.
    for (int first : {0, 3, 6, 9}) {
        video = Concat(video, TwoStreamsExpected(0, 3, first));
        audio = Concat(audio, TwoStreamsExpected(1, 3, first));
    }
    ExpectSamples(chain.Sink(0)->Samples(), video, "video");
    ExpectSamples(chain.Sink(1)->Samples(), audio, "audio");
    // Header phase: "one". Pull: "one" kept, the switch to mode 2 asks
    // ("two"), the plain header releases everything, the last segment asks
    // once more ("two" again).
    EXPECT_EQ(callback.m_cCalls, 3);
}

TEST_F(Decryption, AKeptKeyTextThatNoLongerFitsIsTheFirstOfTheThreeAttempts) {
    // The second header group was made with another key text: the hash kept
    // from the first one fails once, then the application is asked.
    const struct {
        const char* name;
        std::vector<std::u16string> texts;
        int calls;
    } cases[] = {
        {"asked once more", {u"one", u"two"}, 2},
        {"asked twice more", {u"one", u"wrong", u"two"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderScript script;
        // Both segments use mode 1, the first with key text "one" and the second with "two".
        script.bytes = Segments({{1, u"one", 0}, {1, u"two", 3}}, 3);
        DmxChain chain(script);
        KeyCallback callback(c.texts);
        Registrations registrations;
        registrations.ForProcess(&callback);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        PlayAll(chain);
        ExpectSamples(chain.Sink(0)->Samples(), Concat(TwoStreamsExpected(0, 3), TwoStreamsExpected(0, 3, 3)), "video");
        EXPECT_EQ(callback.m_cCalls, c.calls);
    }
}

TEST_F(Decryption, DamagedCiphertextDropsOnlyItsPacketAndThePullGoesOn) {
    // Between good samples on one chain: samples whose decrypted last byte
    // is 40 (two whole blocks ending in 40), and payloads that are no whole
    // number of blocks (left out of the chain on both sides). Each is framed
    // with valid checksums, so only the decryption sees the damage.
    StreamWriter w;
    TwoStreams(w, 0, 1);
    const std::vector<aeslayer::Packet> plain = aeslayer::SplitPackets(w.bytes());
    // A fixed salt, shared by the key derivation and the verifier in each header prefix.
    const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const Bytes key = aeslayer::DerivedKey(u"k", plain[0].sequence, salt, 1);
    // One cipher chain runs over every encrypted payload in stream order, so the Run calls below
    // must follow the order in which the frames are appended.
    aeslayer::Chain chain(key, true);
    // Pads to a whole number of 16-byte blocks, each pad byte holding the pad length, for example
    // 45 bytes plus three bytes of value 3 giving 48. A length already a multiple of 16 gains a
    // full block of 16.
    auto padded = [](Bytes b) {
        const size_t pad = 16 - b.size() % 16;
        b.insert(b.end(), pad, (uint8_t)pad);
        return b;
    };
    Bytes stream;
    uint8_t sequence = 0;
    for (const auto& p : plain) {
        Bytes payload = padded(p.payload);
        chain.Run(payload.data(), payload.size());
        Bytes framed = payload;
        // Encrypted records use the plain type plus 7: headers 0 to 7, descriptors 1 to 8, samples
        // 2 to 9. Only headers carry the mode, salt and verifier prefix.
        uint8_t type = (uint8_t)(p.type + 7);
        if (p.type == 0) {
            Bytes prefix(33, 1);
            std::copy(salt, salt + 16, prefix.begin() + 1);
            const Bytes verifier = aeslayer::Verifier(u"k", p.sequence, salt);
            std::copy(verifier.begin(), verifier.end(), prefix.begin() + 17);
            framed.insert(framed.begin(), prefix.begin(), prefix.end());
        }
        Append(stream, aeslayer::Frame({type, sequence++, framed}));
    }
    const std::vector<ExpectedSample> video = TwoStreamsExpected(0, 3);
    const std::vector<ExpectedSample> audio = TwoStreamsExpected(1, 3);
    // Damaged samples still go through the chain, so the chain stays in step for the good samples
    // after them.
    auto sample = [&](uint8_t index, const ExpectedSample& e, bool badPad) {
        Bytes record = SampleRecord(index, (e.sync ? kSync : 0) | kTimes, e.start, e.stop - e.start, e.data);
        Bytes payload = padded(record);
        // The payload is cut to two blocks and its last plain byte set to 40, a pad length larger
        // than a block.
        if (badPad) {
            payload.resize(32);
            payload[31] = 40;
        }
        chain.Run(payload.data(), payload.size());
        Append(stream, aeslayer::Frame({9, sequence++, payload}));
    };
    // These lengths (20, 1, 17, 15) are not multiples of 16. They are framed as they are and not
    // run through the chain.
    auto notBlocks = [&](uint8_t type, size_t n) {
        Append(stream, aeslayer::Frame({type, sequence++, Bytes(n, 0xA5)}));
    };
    // Video sample 1 and audio sample 2 are damaged, so video 0 and 2 and audio 0 and 1 should
    // arrive.
    sample(0, video[1], true);
    notBlocks(9, 20);
    notBlocks(9, 1);
    notBlocks(8, 17);
    notBlocks(10, 15);
    sample(1, audio[1], false);
    sample(0, video[2], false);
    sample(1, audio[2], true);

    ReaderScript script;
    script.bytes = stream;
    DmxChain dmx(script);
    KeyCallback callback({u"k"});
    Registrations registrations;
    registrations.ForProcess(&callback);
    ASSERT_EQ(dmx.ConnectInput(), S_OK);
    PlayAll(dmx);
    ExpectSamples(dmx.Sink(0)->Samples(), {video[0], video[2]}, "video");
    ExpectSamples(dmx.Sink(1)->Samples(), {audio[0], audio[1]}, "audio");
}

// Reads the whole file as bytes; a file that cannot be opened gives no bytes.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Decryption, ARecordingOfAnEncryptedStreamDecryptsOnReadBack) {
    // A live source: the header phase reads the first header group; after
    // Run a second one follows, from which the recording starts.
    StreamWriter w;
    TwoStreams(w, kSecond, 1);
    // The number of packets in the first, plain header group, used to find where that group ends
    // on the wire.
    const size_t firstPackets = aeslayer::SplitPackets(w.bytes()).size();
    TwoStreams(w, kSecond, 3, 1);
    w.EndOfStream();
    const Bytes stream = aeslayer::EncryptStream(w.bytes(), u"recorded key", 2);
    size_t firstBytes = 0;
    const std::vector<aeslayer::Packet> wire = aeslayer::SplitPackets(stream);
    // Re-framing each wire packet gives its encrypted length, so firstBytes is the size of the
    // first group in the encrypted stream.
    for (size_t i = 0; i < firstPackets; i++) firstBytes += aeslayer::Frame(wire[i]).size();

    KeyCallback callback({u"recorded key"});
    Registrations registrations;
    registrations.ForProcess(&callback);
    vorn::test::TempDir dir;
    const std::string file = dir / "encrypted.zks";
    {
        ReaderScript script;
        script.live = true;
        script.bytes = stream;
        script.arrived = firstBytes;
        // A total of 2^36 bytes, far beyond what the script holds.
        script.total = (LONGLONG)1 << 36;
        DmxChain chain(script);
        ASSERT_EQ(chain.ConnectInput(), S_OK);
        ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
        // The reader no longer holds the first group once the header phase
        // has read it: the pull starts at the live edge, before the second.
        chain.source->SetWindowStart((LONGLONG)firstBytes);
        Ref<IQVNetDmx> automation;
        chain.dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out());
        const std::u16string name(file.begin(), file.end());
        BSTR bstr = SysAllocStringLen(name.data(), (UINT)name.size());
        // The file name is set before Pause and Run, and the recording starts from the second
        // group.
        ASSERT_EQ(automation->put_OutputFileName(bstr), S_OK);
        SysFreeString(bstr);
        ASSERT_EQ(chain.Pause(), S_OK);
        ASSERT_EQ(chain.Run(), S_OK);
        // The rest of the stream arrives only after Run, then the live source ends.
        chain.source->Arrive(stream.size() - firstBytes);
        chain.source->EndLive();
        ASSERT_TRUE(chain.Sink(0)->WaitForEndOfStream(kWaitMs));
        ASSERT_TRUE(chain.Sink(1)->WaitForEndOfStream(kWaitMs));
        ASSERT_EQ(chain.Stop(), S_OK);
    }
    const Bytes recorded = ReadFile(file);
    // The recording holds the wire bytes from the second group on, still encrypted.
    EXPECT_EQ(recorded, Bytes(stream.begin() + (long)firstBytes, stream.end()));

    ReaderScript script;
    script.bytes = recorded;
    // The process registration is still in scope, so reading back asks the same callback for
    // "recorded key".
    DmxChain playback(script);
    ASSERT_EQ(playback.ConnectInput(), S_OK);
    PlayAll(playback);
    ExpectSamples(playback.Sink(0)->Samples(), TwoStreamsExpected(0, 3, 1), "recorded video");
    ExpectSamples(playback.Sink(1)->Samples(), TwoStreamsExpected(1, 3, 1), "recorded audio");
}

TEST_F(Decryption, TheSecurityManagerCanBeAggregated) {
    vorn::test::OuterUnknown outer;
    HRESULT hr = S_OK;
    CUnknown* pObject = CNetDmxSecurityMgr::CreateInstance(&outer, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(pObject, nullptr);
    // The inner object's own IUnknown is taken without delegating and held by the outer object.
    ASSERT_EQ(pObject->NonDelegatingQueryInterface(IID_IUnknown, (void**)&outer.inner), S_OK);
    IQVNetDmxSecurityMgr* pManager = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IQVNetDmxSecurityMgr, (void**)&pManager), S_OK);
    // References on the interface are the outer object's.
    EXPECT_EQ(outer.refs, 2);
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(pManager->QueryInterface(IID_IUnknown, (void**)&pUnk), S_OK);
    // IUnknown asked through the interface is the outer object, as aggregation requires.
    EXPECT_EQ(pUnk, static_cast<IUnknown*>(&outer));
    pUnk->Release();

    KeyCallback callback({u"k"});
    ULONG cookie = 0;
    // The default flag, unlike KeepAlive in the other tests.
    ASSERT_EQ(pManager->RegisterProcessSecurity(NetDmxSecurityMgr_Register_Default, &callback, &cookie), S_OK);
    EXPECT_EQ(pManager->RevokeSecurity(cookie), S_OK);
    pManager->Release();
    EXPECT_EQ(outer.refs, 1);
    // The outer object's hold on the inner object is released last.
    outer.inner->Release();
}

}  // namespace
}  // namespace dmxtest
