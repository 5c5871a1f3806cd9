// CryptoAPI of the Windows stand-in, as far as the components call it: the
// AES provider (PROV_RSA_AES), MD5 hash objects that can be duplicated while
// unfinished, AES-128/256 keys derived from a hash, AES in CBC mode, random
// bytes, and the key and hash queries that go with them.
//
// Behaviour the components rely on:
// - Every failing call returns FALSE and sets a non-zero last error: an
//   NTE_ code (an HRESULT, negative as a LONG) or a Win32 error.
// - CryptDeriveKey for CALG_AES_128/CALG_AES_256 from an MD5 hash derives as
//   Windows documents for AES with a hash outside the SHA-2 family: a 64-byte
//   buffer of 0x36 and one of 0x5C, each XORed with the hash value and hashed
//   again, the two digests concatenated, the key taken from their start. The
//   hash is finished by the derivation.
// - A derived key runs AES in CBC mode with an initialisation vector of zero
//   bytes. With Final FALSE no padding is added or removed and the chaining
//   state carries over to the next call of the same direction; the length
//   must be a whole number of blocks. With Final TRUE, CryptEncrypt appends
//   PKCS#7 padding, CryptDecrypt checks and removes it, and the chain starts
//   over at the zero vector for the next call.
// - Key material, hash states and hash values are wiped when their object is
//   destroyed.
// - Handles are checked: a handle that is not a live object of the right kind
//   fails with ERROR_INVALID_HANDLE (hashes: NTE_BAD_HASH, keys: NTE_BAD_KEY).
//   An object is used by one thread at a time.
#pragma once

#include "wintypes.h"
#include "winerror.h"

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef unsigned int ALG_ID;

#define PROV_RSA_AES 24
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"

// CryptAcquireContext flags.
#define CRYPT_VERIFYCONTEXT 0xF0000000u

// Algorithm identifiers.
#define CALG_MD5 0x00008003u
#define CALG_AES_128 0x0000660Eu
#define CALG_AES_256 0x00006610u

// CryptGetHashParam parameters.
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004

// CryptGetKeyParam parameters.
#define KP_IV 1
#define KP_MODE 4
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define CRYPT_MODE_CBC 1

// Provider errors (the last error of a failing call).
#define NTE_BAD_HASH _HRESULT_TYPEDEF_(0x80090002)
#define NTE_BAD_KEY _HRESULT_TYPEDEF_(0x80090003)
#define NTE_BAD_LEN _HRESULT_TYPEDEF_(0x80090004)
#define NTE_BAD_DATA _HRESULT_TYPEDEF_(0x80090005)
#define NTE_BAD_ALGID _HRESULT_TYPEDEF_(0x80090008)
#define NTE_BAD_FLAGS _HRESULT_TYPEDEF_(0x80090009)
#define NTE_BAD_TYPE _HRESULT_TYPEDEF_(0x8009000A)
#define NTE_BAD_HASH_STATE _HRESULT_TYPEDEF_(0x8009000C)
#define NTE_NO_MEMORY _HRESULT_TYPEDEF_(0x8009000E)
#define NTE_BAD_PROV_TYPE _HRESULT_TYPEDEF_(0x80090014)
#define NTE_KEYSET_NOT_DEF _HRESULT_TYPEDEF_(0x80090019)
#define NTE_PROV_TYPE_NO_MATCH _HRESULT_TYPEDEF_(0x8009001B)
#define NTE_FAIL _HRESULT_TYPEDEF_(0x80090020)

// pszContainer must be NULL; pszProvider NULL (the type's default) or the AES
// provider's name; dwProvType PROV_RSA_AES; dwFlags 0 or CRYPT_VERIFYCONTEXT.
VORNAPI BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR pszContainer, LPCSTR pszProvider, DWORD dwProvType,
                                  DWORD dwFlags);
VORNAPI BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
// Fills pbBuffer from the system's random source.
VORNAPI BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// Algid CALG_MD5 only; hKey 0 and dwFlags 0.
VORNAPI BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
// NTE_BAD_HASH_STATE once the hash value was read or a key derived from it.
VORNAPI BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
// A new, independent hash object in the same state (finished or not).
VORNAPI BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
// HP_HASHVAL finishes the hash; HP_HASHSIZE and HP_ALGID give a DWORD. A NULL
// pbData asks for the length; a buffer too small: ERROR_MORE_DATA with the
// length needed in *pdwDataLen.
VORNAPI BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
VORNAPI BOOL CryptDestroyHash(HCRYPTHASH hHash);

// Algid CALG_AES_128 or CALG_AES_256; the key length in bits in the upper 16
// bits of dwFlags (0: the algorithm's own), nothing else in dwFlags.
VORNAPI BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
VORNAPI BOOL CryptDestroyKey(HCRYPTKEY hKey);
// KP_BLOCKLEN and KP_KEYLEN in bits, KP_ALGID, KP_MODE: a DWORD each; KP_IV
// the initial vector.
VORNAPI BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
// In place. hHash must be 0. *pdwDataLen in: the plaintext length; out: the
// ciphertext length; dwBufLen the buffer's capacity.
VORNAPI BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwBufLen);
VORNAPI BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen);

// Fills the memory with zeros in a way the compiler does not remove: for key
// texts and other secrets before their memory is freed.
VORNAPI void* SecureZeroMemory(void* ptr, SIZE_T cnt);
