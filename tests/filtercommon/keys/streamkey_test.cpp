// The AES layer's key hashes that the multiplexer and the demultiplexer
// share, against the layer written a second time on libcrypto
// (tests/support/aeslayer): the verifier a stream header carries, and the
// key CryptDeriveKey makes from the stream key hash, seen through one
// encrypted block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filtercommon/streamkey.h"
#include "kernel.h"
#include "tests/support/aeslayer.h"

namespace {

class StreamKey : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CryptAcquireContextA(&m_hProv, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0))
            << std::hex << GetLastError();
    }
    void TearDown() override {
        if (m_hProv) CryptReleaseContext(m_hProv, 0);
    }

    // The first block of zeros encrypted with the key derived from hKeyHash.
    aeslayer::Bytes FirstBlock(HCRYPTHASH hKeyHash, bool b256) {
        HCRYPTKEY hKey = 0;
        EXPECT_TRUE(CryptDeriveKey(m_hProv, StreamKeyAlgorithm(b256), hKeyHash, StreamKeyFlags(b256), &hKey))
            << std::hex << GetLastError();
        aeslayer::Bytes block(16, 0);
        DWORD cb = 16;
        if (hKey) {
            EXPECT_TRUE(CryptEncrypt(hKey, 0, FALSE, 0, block.data(), &cb, 16));
            CryptDestroyKey(hKey);
        }
        return block;
    }

    HCRYPTPROV m_hProv = 0;
};

TEST_F(StreamKey, VerifierAndKeyAreThoseOfTheLayerWrittenOnLibcrypto) {
    struct Case {
        const char* what;
        std::u16string text;  // as the filter holds it
        size_t cchMax;
        std::u16string hashed;  // what the layer's definition hashes
        int mode;               // 1 AES-128, 2 AES-256
        BYTE sequence;
    };
    const Case cases[] = {
        {"a key text, AES-128", u"secret", 6, u"secret", 1, 0},
        {"a key text, AES-256", u"secret", 6, u"secret", 2, 0x7F},
        {"no key text", u"", 0, u"", 1, 3},
        {"a NUL inside the text ends it", std::u16string(u"sec\0ret", 7), 7, u"sec", 2, 0xFF},
        {"the count ends the text", u"secretXYZ", 6, u"secret", 1, 9},
        {"code units above 0xFF", u"cl\u00e9\u20ac", 4, u"cl\u00e9\u20ac", 2, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BYTE salt[KeyExchangeSaltSize];
        for (int i = 0; i < KeyExchangeSaltSize; i++) salt[i] = (BYTE)(0xA0 + i + c.sequence);

        HCRYPTHASH hText = 0;
        ASSERT_EQ(CreateKeyTextHash(m_hProv, c.text.c_str(), c.cchMax, &hText), S_OK);
        HCRYPTHASH hKey = 0;
        ASSERT_EQ(CreateStreamKeyHash(hText, c.sequence, salt, &hKey), S_OK);
        BYTE verifier[KeyExchangeVerifierSize] = {};
        ASSERT_EQ(GetKeyVerifier(hKey, verifier), S_OK);
        EXPECT_EQ(aeslayer::Bytes(verifier, verifier + sizeof verifier),
                  aeslayer::Verifier(c.hashed, c.sequence, salt));

        // The verifier leaves the key hash as it was: the key is still the
        // one the layer derives.
        aeslayer::Bytes expected(16, 0);
        aeslayer::Chain chain(aeslayer::DerivedKey(c.hashed, c.sequence, salt, c.mode), true);
        chain.Run(expected.data(), expected.size());
        EXPECT_EQ(FirstBlock(hKey, c.mode == 2), expected);
        CryptDestroyHash(hKey);
        CryptDestroyHash(hText);
    }
}

TEST_F(StreamKey, EveryStreamHeaderStartsAgainFromTheKeyTextHash) {
    HCRYPTHASH hText = 0;
    ASSERT_EQ(CreateKeyTextHash(m_hProv, u"secret", 6, &hText), S_OK);
    for (BYTE sequence = 0; sequence < 3; sequence++) {
        SCOPED_TRACE(sequence);
        const BYTE salt[KeyExchangeSaltSize] = {sequence, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        HCRYPTHASH hKey = 0;
        ASSERT_EQ(CreateStreamKeyHash(hText, sequence, salt, &hKey), S_OK);
        BYTE verifier[KeyExchangeVerifierSize] = {};
        ASSERT_EQ(GetKeyVerifier(hKey, verifier), S_OK);
        EXPECT_EQ(aeslayer::Bytes(verifier, verifier + sizeof verifier), aeslayer::Verifier(u"secret", sequence, salt));
        CryptDestroyHash(hKey);
    }
    CryptDestroyHash(hText);
}

TEST_F(StreamKey, AFailureLeavesNoHashBehind) {
    HCRYPTHASH hHash = 0xBAD;
    EXPECT_TRUE(FAILED(CreateKeyTextHash(0, u"secret", 6, &hHash)));
    EXPECT_EQ(hHash, 0u);
    hHash = 0xBAD;
    const BYTE salt[KeyExchangeSaltSize] = {};
    EXPECT_TRUE(FAILED(CreateStreamKeyHash(0, 1, salt, &hHash)));
    EXPECT_EQ(hHash, 0u);
}

}  // namespace
