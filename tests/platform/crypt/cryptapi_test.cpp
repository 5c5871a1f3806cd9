// CryptoAPI of the platform. Expected values come from RFC 1321's vectors, and
// for the derived AES keys from the documented derivation computed here with
// libcrypto's plain MD5 and AES (and pinned once more as hex).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel.h"
#include "wincrypt.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes FromHex(const std::string& hex) {
    Bytes b;
    // Two characters make one byte, so "0cc1" gives {0x0C, 0xC1}; the loop needs both characters,
    // so an odd last character is dropped, and std::stoul throws on characters that are not hex.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((BYTE)std::stoul(hex.substr(i, 2), nullptr, 16));
    return b;
}

// Copies the characters only, with no terminating zero, so an empty string gives an empty vector
// and hashes as zero bytes.
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One-shot libcrypto MD5, the reference the provider's results are compared against; the 16-byte
// buffer is exactly MD5's digest size, and n receives that length.
Bytes Md5(const Bytes& data) {
    Bytes out(16);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

// The derivation as documented: 64 bytes of 0x36 and of 0x5C, each XORed
// with the hash value and hashed, the digests concatenated.
Bytes ExpectedKey(const Bytes& hashValue, size_t cbKey) {
    // The hash value is XORed into the start of each 64-byte block; an MD5 value mixes into the
    // first 16 bytes and the other 48 keep their constant.
    Bytes inner(64, 0x36), outer(64, 0x5C);
    for (size_t i = 0; i < hashValue.size(); i++) {
        inner[i] ^= hashValue[i];
        outer[i] ^= hashValue[i];
    }
    // The two digests give 32 bytes: MD5 of the inner block, then MD5 of the outer one.
    Bytes key = Md5(inner);
    const Bytes second = Md5(outer);
    key.insert(key.end(), second.begin(), second.end());
    // Truncation picks the key: AES-128 (cbKey 16) takes only the inner digest, and AES-256 (cbKey
    // 32) takes both.
    key.resize(cbKey);
    return key;
}

// Encrypts with an all-zero IV and padding off, so the output is exactly as long as the input;
// plain is expected in whole 16-byte blocks.
Bytes AesCbcZeroIv(const Bytes& key, const Bytes& plain) {
    const BYTE iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // A 16-byte key selects AES-128, and any other length selects AES-256.
    EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(plain.size());
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), (int)plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Each test gets its own context on the enhanced RSA AES provider, opened in SetUp and released in
// TearDown.
class Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT ends the test at once, because nothing later can run without the context.
        ASSERT_TRUE(CryptAcquireContextA(&m_prov, nullptr, MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, 0));
    }
    void TearDown() override { EXPECT_TRUE(CryptReleaseContext(m_prov, 0)); }

    // Returns an unfinished MD5 hash, so callers can add more data; the caller owns the handle and
    // must destroy it. Inside these helpers, EXPECT is used instead of ASSERT, because gtest's
    // ASSERT only compiles in functions returning void.
    HCRYPTHASH HashOf(const Bytes& data) {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(m_prov, CALG_MD5, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, data.data(), (DWORD)data.size(), 0));
        return h;
    }
    // Reading the value finishes the hash, and later data is refused, as the first test shows; cb
    // goes in as the buffer size and must come back as 16.
    static Bytes ValueOf(HCRYPTHASH h) {
        Bytes value(16);
        DWORD cb = 16;
        EXPECT_TRUE(CryptGetHashParam(h, HP_HASHVAL, value.data(), &cb, 0));
        EXPECT_EQ(cb, 16u);
        return value;
    }
    HCRYPTKEY KeyFrom(const Bytes& data, ALG_ID algid, DWORD bits) {
        HCRYPTHASH h = HashOf(data);
        HCRYPTKEY k = 0;
        // The key length in bits goes in the upper 16 bits of the flags, so 128 becomes
        // 0x00800000; 0 leaves the algorithm's own length. On failure, the last error is printed
        // in hex.
        EXPECT_TRUE(CryptDeriveKey(m_prov, algid, h, bits << 16, &k)) << std::hex << GetLastError();
        // The hash is destroyed right after deriving; the key is expected to stay usable without
        // it.
        EXPECT_TRUE(CryptDestroyHash(h));
        return k;
    }

    HCRYPTPROV m_prov = 0;
};

TEST_F(Crypt, Md5GivesTheReferenceDigests) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // In two pieces, to show that hashing runs on across calls.
        const std::string text = c.text;
        // The split is at half the length: "abc" becomes "a" then "bc", and "" becomes two empty
        // pieces, so a zero-length CryptHashData must also succeed.
        HCRYPTHASH h = HashOf(Of(text.substr(0, text.size() / 2)));
        const Bytes rest = Of(text.substr(text.size() / 2));
        ASSERT_TRUE(CryptHashData(h, rest.data(), (DWORD)rest.size(), 0));
        EXPECT_EQ(ValueOf(h), FromHex(c.digest)) << c.text;
        // The value stays readable; the finished hash takes no more data.
        EXPECT_EQ(ValueOf(h), FromHex(c.digest)) << c.text;
        // Clearing the error first makes the check see only what this call sets.
        SetLastError(0);
        // The value was read above, so one more byte must be refused with NTE_BAD_HASH_STATE.
        EXPECT_FALSE(CryptHashData(h, rest.data(), 1, 0));
        // NTE codes are HRESULTs, while GetLastError returns a DWORD, hence the cast.
        EXPECT_EQ((HRESULT)GetLastError(), NTE_BAD_HASH_STATE);
        EXPECT_TRUE(CryptDestroyHash(h));
    }
}

TEST_F(Crypt, ADuplicateOfAnUnfinishedHashGoesOnIndependently) {
    HCRYPTHASH base = HashOf(Of("message "));
    HCRYPTHASH copy = 0;
    // The duplicate starts from base's state after "message ", so adding "digest" gives the digest
    // of "message digest".
    ASSERT_TRUE(CryptDuplicateHash(base, nullptr, 0, &copy));
    const Bytes digest = Of("digest");
    ASSERT_TRUE(CryptHashData(copy, digest.data(), (DWORD)digest.size(), 0));
    // A second duplicate made after the first one went on.
    HCRYPTHASH second = 0;
    // This duplicate is made after copy went on; if copy's data had reached base, its value would
    // differ from MD5("message ").
    ASSERT_TRUE(CryptDuplicateHash(base, nullptr, 0, &second));
    EXPECT_EQ(ValueOf(copy), FromHex("f96b697d7cb7938d525a2f31aaf161d0"));
    EXPECT_EQ(ValueOf(base), Md5(Of("message ")));
    EXPECT_EQ(ValueOf(second), Md5(Of("message ")));
    // The sizes and the algorithm, and the length query.
    DWORD value = 0, cb = sizeof(value);
    ASSERT_TRUE(CryptGetHashParam(base, HP_HASHSIZE, (BYTE*)&value, &cb, 0));
    EXPECT_EQ(value, 16u);
    cb = sizeof(value);
    ASSERT_TRUE(CryptGetHashParam(base, HP_ALGID, (BYTE*)&value, &cb, 0));
    EXPECT_EQ(value, CALG_MD5);
    // A null buffer with cb 0 is a length query: the call succeeds and writes the needed 16.
    cb = 0;
    ASSERT_TRUE(CryptGetHashParam(base, HP_HASHVAL, nullptr, &cb, 0));
    EXPECT_EQ(cb, 16u);
    BYTE small[8];
    cb = sizeof(small);
    // An 8-byte buffer fails with ERROR_MORE_DATA, and cb still reports the 16 needed.
    EXPECT_FALSE(CryptGetHashParam(base, HP_HASHVAL, small, &cb, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(cb, 16u);
    for (HCRYPTHASH h : {base, copy, second}) EXPECT_TRUE(CryptDestroyHash(h));
}

TEST_F(Crypt, DerivedAesKeysFollowTheDocumentedExpansion) {
    // Bytes 0 to 31, two whole AES blocks, so encrypting without Final needs no padding.
    const Bytes plain = [] {
        Bytes b(32);
        for (int i = 0; i < 32; i++) b[i] = (BYTE)i;
        return b;
    }();
    const struct {
        ALG_ID algid;
        DWORD bits;
        const char* pinned;
    } cases[] = {
        {CALG_AES_128, 128, "09dc996a3683d85b630836d4e1bd014fd72824465ebac928c12b28ca7efa4be4"},
        {CALG_AES_256, 256, "821d1cca52691debbbcc172e35b5ac240baa817ea0b1389d82752d51b1d47337"},
        // A length of 0 in the flags takes the algorithm's own.
        {CALG_AES_256, 0, "821d1cca52691debbbcc172e35b5ac240baa817ea0b1389d82752d51b1d47337"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        HCRYPTKEY key = KeyFrom(Of("abc"), c.algid, c.bits);
        const size_t cbKey = c.algid == CALG_AES_128 ? 16 : 32;
        Bytes data = plain;
        DWORD cb = (DWORD)data.size();
        // With Final FALSE, encryption runs in place on whole blocks; cb is the data length in and
        // out, and the last argument is the buffer size.
        ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, data.data(), &cb, cb));
        // The reference expands MD5("abc") as documented and uses CBC with a zero IV, so a match
        // also pins the provider's default IV and mode.
        EXPECT_EQ(data, AesCbcZeroIv(ExpectedKey(Md5(Of("abc")), cbKey), plain));
        // The pinned bytes catch a change that moved the provider and the reference helpers
        // together.
        EXPECT_EQ(data, FromHex(c.pinned));

        DWORD value = 0, cbValue = sizeof(value);
        // The block length is reported in bits: 128 for every AES key.
        ASSERT_TRUE(CryptGetKeyParam(key, KP_BLOCKLEN, (BYTE*)&value, &cbValue, 0));
        EXPECT_EQ(value, 128u);
        cbValue = sizeof(value);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, (BYTE*)&value, &cbValue, 0));
        // KEYLEN is also in bits: 16 * 8 = 128 for AES-128 and 32 * 8 = 256 for AES-256, including
        // the case that asked for length 0.
        EXPECT_EQ(value, cbKey * 8);
        cbValue = sizeof(value);
        ASSERT_TRUE(CryptGetKeyParam(key, KP_MODE, (BYTE*)&value, &cbValue, 0));
        EXPECT_EQ(value, (DWORD)CRYPT_MODE_CBC);
        EXPECT_TRUE(CryptDestroyKey(key));
    }
}

TEST_F(Crypt, TheCbcChainRunsOnAcrossCallsWithoutFinal) {
    Bytes plain(96);
    // The byte value is i * 7 + 3 truncated to 8 bits (3, 10, 17, ...); 96 bytes make six blocks.
    for (size_t i = 0; i < plain.size(); i++) plain[i] = (BYTE)(i * 7 + 3);
    for (ALG_ID algid : {CALG_AES_128, CALG_AES_256}) {
        HCRYPTKEY whole = KeyFrom(Of("chain"), algid, 0);
        // Both keys come from the same data, so they share key bytes and both start their chain at
        // the zero IV.
        HCRYPTKEY pieces = KeyFrom(Of("chain"), algid, 0);
        Bytes once = plain;
        DWORD cb = (DWORD)once.size();
        ASSERT_TRUE(CryptEncrypt(whole, 0, FALSE, 0, once.data(), &cb, cb));
        Bytes split = plain;
        size_t at = 0;
        // The pieces 16 + 48 + 0 + 32 add up to 96; the zero-length piece must succeed without
        // breaking the chain.
        for (DWORD n : {16u, 48u, 0u, 32u}) {
            DWORD cbPiece = n;
            ASSERT_TRUE(CryptEncrypt(pieces, 0, FALSE, 0, split.data() + at, &cbPiece, n));
            at += n;
        }
        // Equal output shows that each call went on from the previous call's last cipher block,
        // not from the IV.
        EXPECT_EQ(split, once);
        EXPECT_NE(once, plain);

        // Decrypting in other pieces gives the plain bytes back.
        at = 0;
        // Decryption uses whole, whose encrypt chain was never finished, in other piece sizes; the
        // decrypt side is expected to start from the zero IV on its own.
        for (DWORD n : {32u, 16u, 48u}) {
            DWORD cbPiece = n;
            ASSERT_TRUE(CryptDecrypt(whole, 0, FALSE, 0, split.data() + at, &cbPiece));
            // Without Final, no padding is stripped, so each piece keeps its length.
            EXPECT_EQ(cbPiece, n);
            at += n;
        }
        EXPECT_EQ(split, plain);
        EXPECT_TRUE(CryptDestroyKey(whole));
        EXPECT_TRUE(CryptDestroyKey(pieces));
    }
}

TEST_F(Crypt, FinalAddsAndChecksPaddingAndRestartsTheChain) {
    HCRYPTKEY key = KeyFrom(Of("final"), CALG_AES_128, 128);
    // The same key is reused across lengths; each Final is expected to leave the chain at the IV
    // for the next round.
    for (size_t n : {0, 5, 16, 31}) {
        SCOPED_TRACE(n);
        // The 16 spare bytes leave room for the padding block.
        Bytes data(n + 16, 0);
        for (size_t i = 0; i < n; i++) data[i] = (BYTE)(i + 1);
        DWORD cb = (DWORD)n;
        ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &cb, (DWORD)data.size()));
        // The padded length is n + 16 - n % 16: 0 and 5 give 16, 16 and 31 give 32; whole blocks
        // get one whole extra block of padding.
        EXPECT_EQ(cb, (DWORD)(n + 16 - n % 16));
        // Decrypting with Final checks and strips the padding, giving back exactly n bytes.
        ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, data.data(), &cb));
        EXPECT_EQ(cb, (DWORD)n);
        for (size_t i = 0; i < n; i++) ASSERT_EQ(data[i], (BYTE)(i + 1));
    }
    // Too small a buffer: the length needed.
    BYTE block[16] = {};
    DWORD cb = 16;
    // One full block with Final needs 32 bytes, so a 16-byte buffer fails and cb reports 32.
    EXPECT_FALSE(CryptEncrypt(key, 0, TRUE, 0, block, &cb, 16));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(cb, 32u);
    // Wrong padding is refused.
    Bytes bad(16, 0);
    cb = 16;
    // A zero block encrypted without Final carries no padding.
    ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, bad.data(), &cb, 16));
    ASSERT_TRUE(CryptEncrypt(key, 0, TRUE, 0, nullptr, &cb, 0));  // restart the encrypt chain
    // A fresh key from the same data has the same bytes and an unused decrypt chain, so decrypting
    // bad gives back the zero block, whose last byte 0 is no valid padding length.
    HCRYPTKEY other = KeyFrom(Of("final"), CALG_AES_128, 128);
    cb = 16;
    EXPECT_FALSE(CryptDecrypt(other, 0, TRUE, 0, bad.data(), &cb));
    EXPECT_EQ((HRESULT)GetLastError(), NTE_BAD_DATA);
    EXPECT_TRUE(CryptDestroyKey(other));
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(Crypt, RandomBytesDiffer) {
    BYTE a[32] = {}, b[32] = {};
    ASSERT_TRUE(CryptGenRandom(m_prov, sizeof(a), a));
    ASSERT_TRUE(CryptGenRandom(m_prov, sizeof(b), b));
    // Two 32-byte draws match only with negligible chance, so any match points to repeated output.
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST_F(Crypt, EveryFailureLeavesANonZeroLastError) {
    HCRYPTHASH hash = HashOf(Of("x"));
    HCRYPTKEY key = KeyFrom(Of("x"), CALG_AES_128, 128);
    // Out-parameters live outside the lambdas, which capture them by reference.
    HCRYPTPROV prov = 0;
    HCRYPTHASH newHash = 0;
    HCRYPTKEY newKey = 0;
    BYTE data[20] = {};
    DWORD cb = 0;
    const struct {
        const char* what;
        // std::function lets lambdas of different types share one array.
        std::function<BOOL()> call;
        DWORD error;
    } cases[] = {
        {"unknown provider", [&] { return CryptAcquireContextA(&prov, nullptr, "Other", PROV_RSA_AES, 0); },
         (DWORD)NTE_KEYSET_NOT_DEF},
        {"provider type", [&] { return CryptAcquireContextA(&prov, nullptr, MS_ENH_RSA_AES_PROV_A, 1, 0); },
         (DWORD)NTE_PROV_TYPE_NO_MATCH},
        {"key container", [&] { return CryptAcquireContextA(&prov, "c", nullptr, PROV_RSA_AES, 0); },
         (DWORD)NTE_KEYSET_NOT_DEF},
        {"hash algorithm", [&] { return CryptCreateHash(m_prov, CALG_AES_128, 0, 0, &newHash); }, (DWORD)NTE_BAD_ALGID},
        {"stale hash", [&] { return CryptHashData((HCRYPTHASH)data, data, 1, 0); }, (DWORD)NTE_BAD_HASH},
        {"key as hash", [&] { return CryptHashData((HCRYPTHASH)key, data, 1, 0); }, (DWORD)NTE_BAD_HASH},
        {"key length in the flags", [&] { return CryptDeriveKey(m_prov, CALG_AES_128, hash, 256u << 16, &newKey); },
         (DWORD)NTE_BAD_FLAGS},
        {"key algorithm", [&] { return CryptDeriveKey(m_prov, CALG_MD5, hash, 0, &newKey); }, (DWORD)NTE_BAD_ALGID},
        {"provider handle", [&] { return CryptGenRandom((HCRYPTPROV)hash, 4, data); }, (DWORD)ERROR_INVALID_HANDLE},
        {"encrypt part of a block",
         [&] {
             // 20 bytes is one block plus 4; without Final, only whole blocks are taken.
             cb = 20;
             return CryptEncrypt(key, 0, FALSE, 0, data, &cb, 20);
         },
         (DWORD)NTE_BAD_DATA},
        {"decrypt part of a block",
         [&] {
             // 15 bytes is less than one block.
             cb = 15;
             return CryptDecrypt(key, 0, FALSE, 0, data, &cb);
         },
         (DWORD)NTE_BAD_DATA},
        {"hash as key", [&] { return CryptDestroyKey((HCRYPTKEY)hash); }, (DWORD)NTE_BAD_KEY},
        {"key parameter", [&] { return CryptGetKeyParam(key, 99, data, &cb, 0); }, (DWORD)NTE_BAD_TYPE},
    };
    for (const auto& c : cases) {
        // Clearing first shows a failure that sets no error as 0, not as a leftover code.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptDestroyHash(hash));
    // Destroyed handles are refused, not followed.
    SetLastError(0);
    // key and hash were destroyed just above; each repeated destroy must fail with the code of its
    // own handle kind.
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ((HRESULT)GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ((HRESULT)GetLastError(), NTE_BAD_HASH);
}

TEST(CryptProvider, TheDefaultProviderOfTheTypeAndAVerifyContextOpen) {
    HCRYPTPROV prov = 0;
    // A null provider name takes the default provider of the type; CRYPT_VERIFYCONTEXT opens it
    // without a key container. This test does not use the fixture.
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    SetLastError(0);
    // The handle was released just above, so a second release fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CryptReleaseContext(prov, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(SecureZero, ClearsTheBytes) {
    BYTE secret[24];
    std::memset(secret, 0x5A, sizeof(secret));
    // The call returns the pointer it was given; the 0x5A fill makes any byte it skipped show up.
    EXPECT_EQ(SecureZeroMemory(secret, sizeof(secret)), secret);
    for (BYTE b : secret) EXPECT_EQ(b, 0);
}

}  // namespace
