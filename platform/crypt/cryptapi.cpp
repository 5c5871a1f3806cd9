// CryptoAPI on OpenSSL's libcrypto (EVP): see wincrypt.h for the behaviour.
//
// Handles are the addresses of the objects below; every call first looks the
// handle up in the table of live objects, so a stale or foreign handle fails
// instead of being followed.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

#include "kernel.h"
#include "wincrypt.h"
#include "annotatedmutex.h"

namespace {

constexpr DWORD kMd5Size = 16;
constexpr DWORD kAesBlock = 16;
constexpr int kExpandBuffer = 64;

enum class Kind { Provider, Hash, Key };

struct CryptObject {
    explicit CryptObject(Kind k) : kind(k) {}
    Kind kind;
};

struct Provider : CryptObject {
    Provider() : CryptObject(Kind::Provider) {}
};

struct Hash : CryptObject {
    Hash() : CryptObject(Kind::Hash) {}
    ~Hash() {
        EVP_MD_CTX_free(ctx);  // wipes the state
        OPENSSL_cleanse(value, sizeof(value));
    }
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    BYTE value[kMd5Size] = {};
};

struct Key : CryptObject {
    Key() : CryptObject(Kind::Key) {}
    ~Key() {
        EVP_CIPHER_CTX_free(encrypt);  // wipes the key schedule
        EVP_CIPHER_CTX_free(decrypt);
        OPENSSL_cleanse(material, sizeof(material));
    }
    ALG_ID algid = 0;
    DWORD cbKey = 0;
    BYTE material[32] = {};
    // One chain per direction, each started at the zero vector.
    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
};

// The live objects by handle. Guards the table only, a leaf lock: objects
// are used by one thread at a time, as on Windows.
vorn::Mutex g_tableLock;
std::unordered_map<ULONG_PTR, CryptObject*>& Table() {
    static auto* table = new std::unordered_map<ULONG_PTR, CryptObject*>();
    return *table;
}

ULONG_PTR Add(CryptObject* p) {
    vorn::MutexLock lock(g_tableLock);
    Table()[(ULONG_PTR)p] = p;
    return (ULONG_PTR)p;
}

template <class T>
T* Find(ULONG_PTR h, Kind kind) {
    vorn::MutexLock lock(g_tableLock);
    auto it = Table().find(h);
    if (it == Table().end() || it->second->kind != kind) return nullptr;
    return static_cast<T*>(it->second);
}

template <class T>
T* Take(ULONG_PTR h, Kind kind) {
    vorn::MutexLock lock(g_tableLock);
    auto it = Table().find(h);
    if (it == Table().end() || it->second->kind != kind) return nullptr;
    T* p = static_cast<T*>(it->second);
    Table().erase(it);
    return p;
}

BOOL Fail(HRESULT error) {
    SetLastError((DWORD)error);
    return FALSE;
}

BOOL FailWin32(DWORD error) {
    SetLastError(error);
    return FALSE;
}

const EVP_CIPHER* CipherOf(ALG_ID algid) { return algid == CALG_AES_128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(); }

// A context at the start of the chain: the key, a zero vector, no padding.
EVP_CIPHER_CTX* NewChain(const Key* pKey, bool bEncrypt) {
    static const BYTE zeroIv[kAesBlock] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    if (EVP_CipherInit_ex(ctx, CipherOf(pKey->algid), nullptr, pKey->material, zeroIv, bEncrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Back to the zero vector after a Final call.
bool RestartChain(Key* pKey, bool bEncrypt) {
    static const BYTE zeroIv[kAesBlock] = {};
    EVP_CIPHER_CTX* ctx = bEncrypt ? pKey->encrypt : pKey->decrypt;
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, zeroIv, -1) == 1;
}

// Runs cb bytes (whole blocks) through the chain in place.
bool RunChain(EVP_CIPHER_CTX* ctx, BYTE* pb, DWORD cb) {
    // EVP works in int lengths; large buffers go in slices of whole blocks.
    constexpr DWORD kSlice = 0x40000000;
    while (cb > 0) {
        const DWORD n = cb < kSlice ? cb : kSlice;
        int out = 0;
        if (EVP_CipherUpdate(ctx, pb, &out, pb, (int)n) != 1 || out != (int)n) return false;
        pb += n;
        cb -= n;
    }
    return true;
}

bool Md5Finish(Hash* pHash) {
    if (pHash->finished) return true;
    unsigned int cb = 0;
    if (EVP_DigestFinal_ex(pHash->ctx, pHash->value, &cb) != 1 || cb != kMd5Size) return false;
    pHash->finished = true;
    return true;
}

bool Md5(const BYTE* pb, size_t cb, BYTE* pDigest) {
    unsigned int cbDigest = 0;
    return EVP_Digest(pb, cb, pDigest, &cbDigest, EVP_md5(), nullptr) == 1 && cbDigest == kMd5Size;
}

BOOL CopyOut(const void* pv, DWORD cb, BYTE* pbData, DWORD* pdwDataLen) {
    if (!pdwDataLen) return FailWin32(ERROR_INVALID_PARAMETER);
    if (!pbData) {
        *pdwDataLen = cb;
        return TRUE;
    }
    if (*pdwDataLen < cb) {
        *pdwDataLen = cb;
        return FailWin32(ERROR_MORE_DATA);
    }
    std::memcpy(pbData, pv, cb);
    *pdwDataLen = cb;
    return TRUE;
}

}  // namespace

VORNAPI BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR pszContainer, LPCSTR pszProvider, DWORD dwProvType,
                                  DWORD dwFlags) {
    if (!phProv) return FailWin32(ERROR_INVALID_PARAMETER);
    *phProv = 0;
    if (dwFlags != 0 && dwFlags != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
    // No key containers: only the ephemeral keys derived from hashes.
    if (pszContainer) return Fail(NTE_KEYSET_NOT_DEF);
    if (pszProvider && std::strcmp(pszProvider, MS_ENH_RSA_AES_PROV_A) != 0) return Fail(NTE_KEYSET_NOT_DEF);
    if (dwProvType != PROV_RSA_AES) return Fail(pszProvider ? NTE_PROV_TYPE_NO_MATCH : NTE_BAD_PROV_TYPE);
    Provider* pProv = new (std::nothrow) Provider();
    if (!pProv) return Fail(NTE_NO_MEMORY);
    *phProv = Add(pProv);
    return TRUE;
}

VORNAPI BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    Provider* pProv = Take<Provider>(hProv, Kind::Provider);
    if (!pProv) return FailWin32(ERROR_INVALID_HANDLE);
    delete pProv;
    return TRUE;
}

VORNAPI BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    if (!Find<Provider>(hProv, Kind::Provider)) return FailWin32(ERROR_INVALID_HANDLE);
    if (!pbBuffer && dwLen > 0) return FailWin32(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < dwLen) {
        const ssize_t n = getrandom(pbBuffer + done, dwLen - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(NTE_FAIL);
        }
        done += (DWORD)n;
    }
    return TRUE;
}

VORNAPI BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    if (!phHash) return FailWin32(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    if (!Find<Provider>(hProv, Kind::Provider)) return FailWin32(ERROR_INVALID_HANDLE);
    if (Algid != CALG_MD5) return Fail(NTE_BAD_ALGID);
    if (hKey != 0) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    Hash* pHash = new (std::nothrow) Hash();
    if (!pHash) return Fail(NTE_NO_MEMORY);
    pHash->ctx = EVP_MD_CTX_new();
    if (!pHash->ctx || EVP_DigestInit_ex(pHash->ctx, EVP_md5(), nullptr) != 1) {
        delete pHash;
        return Fail(NTE_FAIL);
    }
    *phHash = Add(pHash);
    return TRUE;
}

VORNAPI BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    Hash* pHash = Find<Hash>(hHash, Kind::Hash);
    if (!pHash) return Fail(NTE_BAD_HASH);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (pHash->finished) return Fail(NTE_BAD_HASH_STATE);
    if (dwDataLen == 0) return TRUE;
    if (!pbData) return FailWin32(ERROR_INVALID_PARAMETER);
    if (EVP_DigestUpdate(pHash->ctx, pbData, dwDataLen) != 1) return Fail(NTE_FAIL);
    return TRUE;
}

VORNAPI BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash) {
    if (!phHash) return FailWin32(ERROR_INVALID_PARAMETER);
    *phHash = 0;
    if (pdwReserved) return FailWin32(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    Hash* pHash = Find<Hash>(hHash, Kind::Hash);
    if (!pHash) return Fail(NTE_BAD_HASH);
    Hash* pCopy = new (std::nothrow) Hash();
    if (!pCopy) return Fail(NTE_NO_MEMORY);
    pCopy->ctx = EVP_MD_CTX_new();
    if (!pCopy->ctx || EVP_MD_CTX_copy_ex(pCopy->ctx, pHash->ctx) != 1) {
        delete pCopy;
        return Fail(NTE_FAIL);
    }
    pCopy->finished = pHash->finished;
    std::memcpy(pCopy->value, pHash->value, sizeof(pCopy->value));
    *phHash = Add(pCopy);
    return TRUE;
}

VORNAPI BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    Hash* pHash = Find<Hash>(hHash, Kind::Hash);
    if (!pHash) return Fail(NTE_BAD_HASH);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    switch (dwParam) {
        case HP_ALGID: {
            const DWORD algid = CALG_MD5;
            return CopyOut(&algid, sizeof(algid), pbData, pdwDataLen);
        }
        case HP_HASHSIZE: {
            const DWORD size = kMd5Size;
            return CopyOut(&size, sizeof(size), pbData, pdwDataLen);
        }
        case HP_HASHVAL:
            // Asking for the length does not finish the hash.
            if (pbData && pdwDataLen && *pdwDataLen >= kMd5Size && !Md5Finish(pHash)) return Fail(NTE_FAIL);
            return CopyOut(pHash->value, kMd5Size, pbData, pdwDataLen);
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

VORNAPI BOOL CryptDestroyHash(HCRYPTHASH hHash) {
    Hash* pHash = Take<Hash>(hHash, Kind::Hash);
    if (!pHash) return Fail(NTE_BAD_HASH);
    delete pHash;
    return TRUE;
}

VORNAPI BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    if (!phKey) return FailWin32(ERROR_INVALID_PARAMETER);
    *phKey = 0;
    if (!Find<Provider>(hProv, Kind::Provider)) return FailWin32(ERROR_INVALID_HANDLE);
    Hash* pHash = Find<Hash>(hBaseData, Kind::Hash);
    if (!pHash) return Fail(NTE_BAD_HASH);
    DWORD cbKey;
    if (Algid == CALG_AES_128) {
        cbKey = 16;
    } else if (Algid == CALG_AES_256) {
        cbKey = 32;
    } else {
        return Fail(NTE_BAD_ALGID);
    }
    const DWORD bits = dwFlags >> 16;
    if ((dwFlags & 0xFFFF) != 0 || (bits != 0 && bits != cbKey * 8)) return Fail(NTE_BAD_FLAGS);
    if (!Md5Finish(pHash)) return Fail(NTE_FAIL);

    // The documented expansion for AES from a hash outside the SHA-2 family.
    BYTE inner[kExpandBuffer];
    BYTE outer[kExpandBuffer];
    std::memset(inner, 0x36, sizeof(inner));
    std::memset(outer, 0x5C, sizeof(outer));
    for (DWORD i = 0; i < kMd5Size; i++) {
        inner[i] ^= pHash->value[i];
        outer[i] ^= pHash->value[i];
    }
    BYTE expanded[2 * kMd5Size];
    const bool ok = Md5(inner, sizeof(inner), expanded) && Md5(outer, sizeof(outer), expanded + kMd5Size);
    OPENSSL_cleanse(inner, sizeof(inner));
    OPENSSL_cleanse(outer, sizeof(outer));
    if (!ok) {
        OPENSSL_cleanse(expanded, sizeof(expanded));
        return Fail(NTE_FAIL);
    }

    Key* pKey = new (std::nothrow) Key();
    if (!pKey) {
        OPENSSL_cleanse(expanded, sizeof(expanded));
        return Fail(NTE_NO_MEMORY);
    }
    pKey->algid = Algid;
    pKey->cbKey = cbKey;
    std::memcpy(pKey->material, expanded, cbKey);
    OPENSSL_cleanse(expanded, sizeof(expanded));
    pKey->encrypt = NewChain(pKey, true);
    pKey->decrypt = NewChain(pKey, false);
    if (!pKey->encrypt || !pKey->decrypt) {
        delete pKey;
        return Fail(NTE_NO_MEMORY);
    }
    *phKey = Add(pKey);
    return TRUE;
}

VORNAPI BOOL CryptDestroyKey(HCRYPTKEY hKey) {
    Key* pKey = Take<Key>(hKey, Kind::Key);
    if (!pKey) return Fail(NTE_BAD_KEY);
    delete pKey;
    return TRUE;
}

VORNAPI BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
    Key* pKey = Find<Key>(hKey, Kind::Key);
    if (!pKey) return Fail(NTE_BAD_KEY);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    DWORD value;
    switch (dwParam) {
        case KP_BLOCKLEN:
            value = kAesBlock * 8;
            break;
        case KP_KEYLEN:
            value = pKey->cbKey * 8;
            break;
        case KP_ALGID:
            value = pKey->algid;
            break;
        case KP_MODE:
            value = CRYPT_MODE_CBC;
            break;
        case KP_IV: {
            static const BYTE zeroIv[kAesBlock] = {};
            return CopyOut(zeroIv, sizeof(zeroIv), pbData, pdwDataLen);
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
    return CopyOut(&value, sizeof(value), pbData, pdwDataLen);
}

VORNAPI BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwBufLen) {
    Key* pKey = Find<Key>(hKey, Kind::Key);
    if (!pKey) return Fail(NTE_BAD_KEY);
    if (hHash != 0) return Fail(NTE_BAD_HASH);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (!pdwDataLen) return FailWin32(ERROR_INVALID_PARAMETER);
    const DWORD cb = *pdwDataLen;
    if (!Final) {
        if (cb % kAesBlock != 0) return Fail(NTE_BAD_DATA);
        if (cb > dwBufLen) return Fail(NTE_BAD_LEN);
        if (cb > 0 && !pbData) return FailWin32(ERROR_INVALID_PARAMETER);
        if (!RunChain(pKey->encrypt, pbData, cb)) return Fail(NTE_FAIL);
        return TRUE;
    }
    const DWORD pad = kAesBlock - cb % kAesBlock;
    if (cb > 0xFFFFFFFFu - pad) return Fail(NTE_BAD_LEN);
    const DWORD cbOut = cb + pad;
    if (!pbData || cbOut > dwBufLen) {
        // The length a buffer needs, as Windows reports it.
        *pdwDataLen = cbOut;
        if (!pbData) return TRUE;
        return FailWin32(ERROR_MORE_DATA);
    }
    std::memset(pbData + cb, (int)pad, pad);
    if (!RunChain(pKey->encrypt, pbData, cbOut) || !RestartChain(pKey, true)) return Fail(NTE_FAIL);
    *pdwDataLen = cbOut;
    return TRUE;
}

VORNAPI BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                          DWORD* pdwDataLen) {
    Key* pKey = Find<Key>(hKey, Kind::Key);
    if (!pKey) return Fail(NTE_BAD_KEY);
    if (hHash != 0) return Fail(NTE_BAD_HASH);
    if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
    if (!pdwDataLen) return FailWin32(ERROR_INVALID_PARAMETER);
    const DWORD cb = *pdwDataLen;
    if (cb % kAesBlock != 0 || (Final && cb == 0)) return Fail(NTE_BAD_DATA);
    if (cb > 0 && !pbData) return FailWin32(ERROR_INVALID_PARAMETER);
    if (!RunChain(pKey->decrypt, pbData, cb)) return Fail(NTE_FAIL);
    if (!Final) return TRUE;
    if (!RestartChain(pKey, false)) return Fail(NTE_FAIL);
    const BYTE pad = pbData[cb - 1];
    if (pad == 0 || pad > kAesBlock) return Fail(NTE_BAD_DATA);
    for (DWORD i = cb - pad; i < cb; i++) {
        if (pbData[i] != pad) return Fail(NTE_BAD_DATA);
    }
    *pdwDataLen = cb - pad;
    return TRUE;
}

VORNAPI void* SecureZeroMemory(void* ptr, SIZE_T cnt) {
    if (ptr && cnt > 0) OPENSSL_cleanse(ptr, cnt);
    return ptr;
}
