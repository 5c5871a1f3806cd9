// CRC4Encode: the RC4 stream cipher (key scheduling and output generator),
// computed here rather than through a platform provider. RC4 only hides a
// payload from casual observers; it is not secure against an active attacker.
#pragma once

#include "wintypes.h"

class CRC4Encode {
public:
    CRC4Encode() : m_i(0), m_j(0), m_s() {}
    ~CRC4Encode();
    // Key scheduling; the indices start again at 0.
    void SetKey(const BYTE* pbKey, size_t cbKey);
    // XORs the keystream over cb bytes; pbDest may equal pbSrc.
    void Crypt(BYTE* pbDest, const BYTE* pbSrc, size_t cb);

private:
    BYTE m_i;
    BYTE m_j;
    BYTE m_s[256];
};
