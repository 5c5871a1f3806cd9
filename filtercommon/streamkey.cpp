#include "filtercommon/streamkey.h"

#include "interfaces/netaes.h"
#include "kernel.h"

namespace {

void DestroyHash(HCRYPTHASH* phHash) {
    if (*phHash) CryptDestroyHash(*phHash);
    *phHash = 0;
}

}  // namespace

HRESULT LastCryptError() {
    const DWORD dwError = GetLastError();
    return dwError == 0 ? E_FAIL : HRESULT_FROM_WIN32(dwError);
}

HRESULT CreateKeyTextHash(HCRYPTPROV hProv, const OLECHAR* pszText, size_t cchMax, HCRYPTHASH* phHash) {
    static_assert(sizeof(OLECHAR) == 2 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the key text is hashed as its own UTF-16LE code units");
    *phHash = 0;
    if (!CryptCreateHash(hProv, CALG_MD5, 0, 0, phHash)) {
        *phHash = 0;
        return LastCryptError();
    }
    size_t cch = 0;
    if (pszText) {
        while (cch < cchMax && pszText[cch] != 0) cch++;
    }
    HRESULT hr = S_OK;
    if (cch > 0 &&
        !CryptHashData(*phHash, reinterpret_cast<const BYTE*>(pszText), static_cast<DWORD>(cch * sizeof(OLECHAR)), 0)) {
        hr = LastCryptError();
    }
    if (SUCCEEDED(hr) && !CryptHashData(*phHash, NetAesKeyConstant, NetAesConstantSize, 0)) hr = LastCryptError();
    if (FAILED(hr)) DestroyHash(phHash);
    return hr;
}

HRESULT CreateStreamKeyHash(HCRYPTHASH hKeyTextHash, BYTE sequence, const BYTE* pbSalt, HCRYPTHASH* phKeyHash) {
    *phKeyHash = 0;
    if (!CryptDuplicateHash(hKeyTextHash, nullptr, 0, phKeyHash)) {
        *phKeyHash = 0;
        return LastCryptError();
    }
    if (!CryptHashData(*phKeyHash, &sequence, 1, 0) || !CryptHashData(*phKeyHash, pbSalt, KeyExchangeSaltSize, 0)) {
        const HRESULT hr = LastCryptError();
        DestroyHash(phKeyHash);
        return hr;
    }
    return S_OK;
}

HRESULT GetKeyVerifier(HCRYPTHASH hKeyHash, BYTE* pbVerifier) {
    HCRYPTHASH hVerifier = 0;
    DWORD cbVerifier = KeyExchangeVerifierSize;
    HRESULT hr = S_OK;
    if (!CryptDuplicateHash(hKeyHash, nullptr, 0, &hVerifier) ||
        !CryptHashData(hVerifier, NetAesVerifierConstant, NetAesConstantSize, 0) ||
        !CryptGetHashParam(hVerifier, HP_HASHVAL, pbVerifier, &cbVerifier, 0)) {
        hr = LastCryptError();
    }
    DestroyHash(&hVerifier);
    return hr;
}
