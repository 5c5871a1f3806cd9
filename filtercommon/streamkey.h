// The AES layer's key hashes (interfaces/netaes.h), computed once here for
// the multiplexer that encrypts and the demultiplexer that decrypts: if the
// two ends hashed the key text even slightly differently, every stream
// would fail its verifier.
//
// Every function returns the CryptoAPI failure as an HRESULT and leaves no
// hash behind on failure. Key texts and hashes are never traced.
#pragma once

#include <cstddef>

#include "interfaces/netrecords.h"
#include "wincrypt.h"

// CryptoAPI and Win32 failures as HRESULTs: NTE_ codes pass as they are,
// Win32 errors take the FACILITY_WIN32 form, and a call that failed without
// a last error is still a failure.
HRESULT LastCryptError();

// A new MD5 hash of the key text's UTF-16LE code units (up to its first NUL,
// at most cchMax of them; none for a NULL text) followed by
// NetAesKeyConstant: the part of every stream key that the salt does not
// change, kept to be duplicated for each stream header.
HRESULT CreateKeyTextHash(HCRYPTPROV hProv, const OLECHAR* pszText, size_t cchMax, HCRYPTHASH* phHash);

// A new hash: the key-text hash continued with one stream header's sequence
// byte and salt (KeyExchangeSaltSize bytes). The stream key is derived from
// it; the key-text hash is left as it was.
HRESULT CreateStreamKeyHash(HCRYPTHASH hKeyTextHash, BYTE sequence, const BYTE* pbSalt, HCRYPTHASH* phKeyHash);

// The stream header's verifier: the stream key hash continued with
// NetAesVerifierConstant (KeyExchangeVerifierSize bytes into pbVerifier).
// The key hash itself is left as it was.
HRESULT GetKeyVerifier(HCRYPTHASH hKeyHash, BYTE* pbVerifier);

// CryptDeriveKey's algorithm and flags (the key length in bits in the high
// word) for a stream key of the AES-256 mode (b256) or the AES-128 mode.
inline ALG_ID StreamKeyAlgorithm(bool b256) { return b256 ? CALG_AES_256 : CALG_AES_128; }
inline DWORD StreamKeyFlags(bool b256) { return (b256 ? 256u : 128u) << 16; }
