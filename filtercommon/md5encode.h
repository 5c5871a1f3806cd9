// CMD5Encode: the MD5 digest of RFC 1321, computed here rather than through
// a platform provider so that the sink and its clients hash the same way on
// every system. Used for the handshake's nonces and proofs and the RC4
// packet keys; MD5 is not a secure hash and is not used as one.
#pragma once

#include "wintypes.h"

class CMD5Encode {
public:
    CMD5Encode() { Init(); }
    void Init();
    void Update(const void* pv, size_t cb);
    // Writes the 16-byte digest and starts a new one.
    void Final(BYTE digest[16]);

private:
    void Transform(const BYTE block[64]);

    DWORD m_state[4];
    ULONGLONG m_cBits;
    BYTE m_block[64];
};
