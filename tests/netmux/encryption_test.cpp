// The multiplexer's AES layer, read back with the independent layer of
// tests/support (aeslayer): packet types and sizes, the key exchange of each
// header group, what the key text hashes, the default key text, and a key
// derivation that fails.
#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/aeslayer.h"
#include "tests/netmux/muxfixture.h"
#include "registry.h"

namespace muxtest {
namespace {

using Bytes = std::vector<uint8_t>;

// 10,000,000 units of 100 ns make one second.
constexpr REFERENCE_TIME kSecond = 10000000;

// Returns true when needle appears as one contiguous run anywhere in haystack. An empty needle
// always matches.
bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class AesFixture : public MuxFixture {
protected:
    // Waits (bounded) until the sink's bytes hold n packets of the type.
    bool WaitForType(uint8_t type, size_t n) {
        // At most 5000 polls of 2 ms, about 10 s. Each poll splits the sink's whole buffer again
        // and counts the packets of that type.
        for (int i = 0; i < 5000; i++) {
            size_t count = 0;
            for (const auto& p : aeslayer::SplitPackets(m_sink->Bytes())) count += p.type == type;
            if (count >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // SysAllocStringLen takes the explicit length, so embedded zero characters survive into the
    // BSTR.
    void SetKey(const std::u16string& text) {
        BSTR key = SysAllocStringLen(text.data(), (UINT)text.size());
        ASSERT_EQ(m_mux->put_EncryptionKey(key), S_OK);
        SysFreeString(key);
    }
};

// keyText and hashed differ only for "ab\0cd", where a receiver needs only "ab": the key text
// counts only up to its first zero character. Cases without setKey use the default text.
struct RunCase {
    const char* name;
    NetMux_Encryption mode;
    bool setKey;
    std::u16string keyText;  // what the application sets
    std::u16string hashed;   // what a receiver must know
};

class EncryptedRun : public AesFixture, public ::testing::WithParamInterface<RunCase> {};

TEST_P(EncryptedRun, EveryRecordIsEncryptedAndDecryptsToWhatWasSent) {
    const RunCase& c = GetParam();
    SourceFilter* pVideo = AddSource(VideoType(0));
    SourceFilter* pAudio = AddSource(AudioType(16000));
    AddSink();
    ASSERT_EQ(m_mux->put_UseEncryption(c.mode), S_OK);
    if (c.setKey) SetKey(c.keyText);
    ASSERT_EQ(Pause(), S_OK);

    std::vector<OutgoingSample> video, audio;
    // The video samples are 200, 207, 214 and 221 bytes, each lasting 400,000 units (40 ms), and
    // only the first is a sync point. The audio samples are 48 to 51 bytes and all are sync
    // points. The fill bytes differ so a mix-up shows.
    for (int i = 0; i < 4; i++) video.push_back(Timed(200 + 7 * i, i * 400000LL, (i + 1) * 400000LL, i == 0, (BYTE)i));
    for (int i = 0; i < 4; i++) audio.push_back(Timed(48 + i, i * 400000LL, (i + 1) * 400000LL, true, (BYTE)(90 + i)));
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(pVideo->Deliver(video[i]), S_OK);
        ASSERT_EQ(pAudio->Deliver(audio[i]), S_OK);
    }
    // The messages are written only after a type-9 packet has arrived. An encrypted message
    // written before the first key exists is refused.
    ASSERT_TRUE(WaitForType(9, 1));
    // 16 characters: a 32-byte record, padded by a whole block.
    BSTR text = SysAllocString(u"sixteen chars...");
    ASSERT_EQ(m_mux->WriteMessage(text), S_OK);
    SysFreeString(text);
    BSTR empty = SysAllocString(u"");
    ASSERT_EQ(m_mux->WriteMessage(empty), S_OK);
    SysFreeString(empty);
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_EQ(pAudio->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());

    const Bytes stream = m_sink->Bytes();
    const std::vector<aeslayer::Packet> wire = aeslayer::SplitPackets(stream);
    // At least 14 packets: 3, the 8 samples, the 2 messages and the end.
    ASSERT_GE(wire.size(), 3u + 8 + 2 + 1);
    size_t framed = 0;
    // Each sequence byte equals the packet's index modulo 256. Framing costs 11 bytes for an empty
    // payload and 13 plus the payload otherwise, and the sum must equal the whole stream.
    for (size_t i = 0; i < wire.size(); i++) {
        EXPECT_EQ(wire[i].sequence, (uint8_t)i);
        framed += wire[i].payload.empty() ? 11 : 13 + wire[i].payload.size();
        if (i + 1 < wire.size()) {
            EXPECT_GE(wire[i].type, 7) << i;
            EXPECT_LE(wire[i].type, 10) << i;
            // A type-7 payload starts with 33 clear bytes of key exchange. The rest of every
            // packet except the last must be whole 16-byte AES blocks.
            const size_t cbCipher = wire[i].payload.size() - (wire[i].type == 7 ? 33 : 0);
            EXPECT_EQ(cbCipher % 16, 0u) << i;
        }
    }
    EXPECT_EQ(framed, stream.size());
    // The stream header: 33 bytes of key exchange and 18 of record padded
    // to 32, so 78 bytes framed; its mode byte is the property's value.
    ASSERT_EQ(wire[0].type, 7);
    // 33 bytes of key exchange plus 32 of ciphertext give 65, and 13 + 65 = 78 bytes framed.
    EXPECT_EQ(wire[0].payload.size(), 65u);
    EXPECT_EQ(wire[0].payload[0], (uint8_t)c.mode);
    // The end of the stream in clear.
    EXPECT_EQ(wire.back().type, 3);
    EXPECT_TRUE(wire.back().payload.empty());
    // No sample's raw bytes appear anywhere in the stream.
    for (const auto& s : video) EXPECT_FALSE(Contains(stream, s.bytes));
    for (const auto& s : audio) EXPECT_FALSE(Contains(stream, s.bytes));

    std::vector<aeslayer::Packet> plain;
    std::string error;
    ASSERT_TRUE(aeslayer::DecryptStream(stream, c.hashed, &plain, &error)) << error;
    std::vector<Bytes> gotVideo, gotAudio;
    std::vector<std::u16string> messages;
    for (const auto& p : plain) {
        // After decryption, a type-2 payload has an 18-byte prefix whose first byte is 0 for the
        // video input. Type 4 holds the message as little-endian UTF-16, and an odd trailing byte
        // is dropped.
        if (p.type == 2) {
            ASSERT_GE(p.payload.size(), 18u);
            (p.payload[0] == 0 ? gotVideo : gotAudio).emplace_back(p.payload.begin() + 18, p.payload.end());
        } else if (p.type == 4) {
            std::u16string m;
            for (size_t i = 0; i + 1 < p.payload.size(); i += 2)
                m.push_back((char16_t)(p.payload[i] | p.payload[i + 1] << 8));
            messages.push_back(m);
        }
    }
    ASSERT_EQ(gotVideo.size(), video.size());
    ASSERT_EQ(gotAudio.size(), audio.size());
    for (size_t i = 0; i < video.size(); i++) EXPECT_EQ(gotVideo[i], video[i].bytes) << i;
    for (size_t i = 0; i < audio.size(); i++) EXPECT_EQ(gotAudio[i], audio[i].bytes) << i;
    EXPECT_EQ(messages, (std::vector<std::u16string>{u"sixteen chars...", u""}));
    // Type-10 payloads may only be three blocks (48 bytes) or one block (16 bytes).
    for (const auto& p : wire) {
        if (p.type == 10) {
            EXPECT_TRUE(p.payload.size() == 48 || p.payload.size() == 16) << p.payload.size();
        }
    }

    // A receiver with another key text cannot verify the exchange.
    plain.clear();
    // Appending one character to the key text is enough to make the exchange fail verification.
    EXPECT_FALSE(aeslayer::DecryptStream(stream, c.hashed + u"x", &plain, &error));
}

// Each case's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    KeyTexts, EncryptedRun,
    ::testing::Values(RunCase{"aes128_default", NetMux_Encryption_AES_128, false, u"", u"tinderly"},
                      RunCase{"aes256_default", NetMux_Encryption_AES_256, false, u"", u"tinderly"},
                      RunCase{"aes128_own", NetMux_Encryption_AES_128, true, u"Geheimnis 42", u"Geheimnis 42"},
                      RunCase{"aes256_empty", NetMux_Encryption_AES_256, true, u"", u""},
                      RunCase{"aes128_embedded_zero", NetMux_Encryption_AES_128, true, std::u16string(u"ab\0cd", 5),
                              u"ab"}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// Two sync points 6 s apart are 5 s or more, so they produce two header groups.
TEST_F(AesFixture, EachHeaderGroupExchangesANewKey) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    ASSERT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_AES_256), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    // The sync point 6 s later starts a second header group.
    ASSERT_EQ(pVideo->Deliver(Timed(64, 0, 400000, true, 1)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(64, 400000, 800000, false, 2)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(64, 6 * kSecond, 6 * kSecond + 400000, true, 3)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(64, 6 * kSecond + 400000, 6 * kSecond + 800000, false, 4)), S_OK);
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());

    const Bytes stream = m_sink->Bytes();
    std::vector<const aeslayer::Packet*> headers;
    const std::vector<aeslayer::Packet> wire = aeslayer::SplitPackets(stream);
    for (const auto& p : wire) {
        if (p.type == 7) headers.push_back(&p);
    }
    ASSERT_EQ(headers.size(), 2u);
    // In a header payload, byte 0 is the mode, bytes 1 to 16 are the salt and bytes 17 to 32 are
    // the verifier. Salt, verifier and sequence must all differ between the two groups.
    const Bytes salt0(headers[0]->payload.begin() + 1, headers[0]->payload.begin() + 17);
    const Bytes salt1(headers[1]->payload.begin() + 1, headers[1]->payload.begin() + 17);
    const Bytes verifier0(headers[0]->payload.begin() + 17, headers[0]->payload.begin() + 33);
    const Bytes verifier1(headers[1]->payload.begin() + 17, headers[1]->payload.begin() + 33);
    EXPECT_NE(salt0, salt1);
    EXPECT_NE(verifier0, verifier1);
    EXPECT_NE(headers[0]->sequence, headers[1]->sequence);
    // Each verifier is the one of its own sequence byte and salt.
    EXPECT_EQ(verifier1, aeslayer::Verifier(u"tinderly", headers[1]->sequence, salt1.data()));

    std::vector<aeslayer::Packet> plain;
    std::string error;
    // All four samples decrypt, including those after the key changes.
    ASSERT_TRUE(aeslayer::DecryptStream(stream, u"tinderly", &plain, &error)) << error;
    int samples = 0;
    for (const auto& p : plain) samples += p.type == 2;
    EXPECT_EQ(samples, 4);
}

// With no key yet, the message is refused and the sink gets no bytes. The first header then still
// carries sequence 0.
TEST_F(AesFixture, AMessageBeforeTheFirstKeyIsRefusedWithoutUsingASequenceNumber) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    ASSERT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_AES_128), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    BSTR text = SysAllocString(u"early");
    EXPECT_EQ(m_mux->WriteMessage(text), VFW_E_WRONG_STATE);
    SysFreeString(text);
    EXPECT_EQ(m_sink->ByteCount(), 0);
    ASSERT_EQ(pVideo->Deliver(Timed(32, 0, 400000, true, 1)), S_OK);
    ASSERT_TRUE(WaitForType(9, 1));
    const std::vector<aeslayer::Packet> wire = aeslayer::SplitPackets(m_sink->Bytes());
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire[0].type, 7);
    EXPECT_EQ(wire[0].sequence, 0);
}

// The class key's "EncryptionKey" value replaces the shipped default.
class RegistryDefault : public AesFixture {
protected:
    // The REG_SZ value is written before the base SetUp, so the multiplexer created there already
    // finds it. The byte count is (length + 1) x 2, which includes the UTF-16 terminator.
    void SetUp() override {
        OLECHAR clsid[40] = {};
        // StringFromGUID2 returns 0 if the buffer is too small. 40 characters hold the
        // 38-character braced form and its terminator.
        ASSERT_GT(StringFromGUID2(CLSID_QVNetMux, clsid, 40), 0);
        m_key = std::u16string(u"CLSID\\") + clsid;
        HKEY hKey = nullptr;
        ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, m_key.c_str(), &hKey), ERROR_SUCCESS);
        const std::u16string text = u"from the registry";
        ASSERT_EQ(RegSetValueExW(hKey, u"EncryptionKey", 0, REG_SZ, (const BYTE*)text.c_str(),
                                 (DWORD)((text.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(hKey);
        AesFixture::SetUp();
    }
    // The base teardown runs before the key tree is deleted.
    void TearDown() override {
        AesFixture::TearDown();
        RegDeleteTreeW(HKEY_CLASSES_ROOT, m_key.c_str());
    }
    std::u16string m_key;
};

TEST_F(RegistryDefault, TheClassKeysValueIsTheDefaultKeyText) {
    BSTR key = nullptr;
    ASSERT_EQ(m_mux->get_EncryptionKey(&key), S_OK);
    EXPECT_EQ(std::u16string(key, SysStringLen(key)), u"from the registry");
    SysFreeString(key);

    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    ASSERT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_AES_128), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(40, 0, 400000, true, 1)), S_OK);
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());
    std::vector<aeslayer::Packet> plain;
    std::string error;
    EXPECT_TRUE(aeslayer::DecryptStream(m_sink->Bytes(), u"from the registry", &plain, &error)) << error;
}

// A multiplexer whose key derivation fails on demand, the way CryptoAPI
// fails: FALSE, here with no last error at all.
class FailingDeriveMux : public CNetMux {
public:
    FailingDeriveMux() : CNetMux(nullptr) {}
    // While m_bFail is set, each call is counted and returns FALSE with last error 0. Otherwise
    // the base derivation runs.
    BOOL DeriveAesKey(ALG_ID algid, HCRYPTHASH hKeyHash, DWORD dwFlags, HCRYPTKEY* phKey) override {
        if (m_bFail.load()) {
            m_cFailed++;
            SetLastError(0);
            return FALSE;
        }
        return CNetMux::DeriveAesKey(algid, hKeyHash, dwFlags, phKey);
    }
    // ExchangeKey runs while m_csPacket is held. The 33-byte buffer matches the key-exchange
    // prefix seen on the wire.
    HRESULT Exchange() {
        CAutoLock lock(&m_csPacket);
        BYTE prefix[33];
        return ExchangeKey(prefix);
    }
    // Either a key handle or a nonzero block length counts as still having a key.
    bool HasKey() {
        CAutoLock lock(&m_csPacket);
        return m_hKey != 0 || m_cbBlock != 0;
    }
    std::atomic<bool> m_bFail{false};
    std::atomic<int> m_cFailed{0};
};

class FailedDerivation : public AesFixture {
protected:
    // This setup replaces the fixture's own: it installs the failing multiplexer as m_mux, owned
    // through m_muxRef.
    void SetUp() override {
        m_failing = new FailingDeriveMux();
        m_mux = m_failing;
        m_muxRef = std::make_unique<Ref<CNetMux>>(m_mux);
    }
    FailingDeriveMux* m_failing = nullptr;
};

TEST_F(FailedDerivation, NoPacketGoesOutUnderTheLostKeyAndTheNextSampleExchangesAgain) {
    SourceFilter* pVideo = AddSource(VideoType(0));
    AddSink();
    ASSERT_EQ(m_mux->put_UseEncryption(NetMux_Encryption_AES_128), S_OK);
    ASSERT_EQ(Pause(), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(40, 0, 400000, true, 1)), S_OK);
    ASSERT_TRUE(WaitForType(9, 1));

    // A failure without a last error is still a failure, and the old key and
    // block length are gone with it.
    m_failing->m_bFail = true;
    // A FALSE return with no last error still maps to E_FAIL, and the key and block length are
    // both cleared.
    EXPECT_EQ(m_failing->Exchange(), E_FAIL);
    EXPECT_FALSE(m_failing->HasKey());

    // Neither the sample after it nor the next one goes out under a stale
    // key: each tries the header group again and is dropped with it.
    ASSERT_EQ(pVideo->Deliver(Timed(41, 400000, 800000, false, 2)), S_OK);
    ASSERT_EQ(pVideo->Deliver(Timed(42, 800000, 1200000, false, 3)), S_OK);
    // Three failures are expected: the explicit Exchange and one each for samples 41 and 42. The
    // wait is bounded at about 10 s.
    for (int i = 0; i < 5000 && m_failing->m_cFailed.load() < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(m_failing->m_cFailed.load(), 3);
    m_failing->m_bFail = false;
    // With derivation working again, sample 43 brings a fresh header group and goes out.
    ASSERT_EQ(pVideo->Deliver(Timed(43, 1200000, 1600000, false, 4)), S_OK);
    ASSERT_EQ(pVideo->DeliverEndOfStream(), S_OK);
    ASSERT_TRUE(m_sink->WaitForEndOfStream());

    std::vector<aeslayer::Packet> plain;
    std::string error;
    ASSERT_TRUE(aeslayer::DecryptStream(m_sink->Bytes(), u"tinderly", &plain, &error)) << error;
    std::vector<size_t> sizes;
    int headers = 0;
    for (const auto& p : plain) {
        if (p.type == 2) sizes.push_back(p.payload.size() - 18);
        headers += p.type == 0;
    }
    // Only the 40- and 43-byte samples survive, and the two decrypted header packets are the first
    // group and the one after recovery.
    EXPECT_EQ(sizes, (std::vector<size_t>{40, 43}));
    EXPECT_EQ(headers, 2);
}

}  // namespace
}  // namespace muxtest
