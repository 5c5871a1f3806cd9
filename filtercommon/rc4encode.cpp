#include "filtercommon/rc4encode.h"

#include "wincrypt.h"

CRC4Encode::~CRC4Encode() { SecureZeroMemory(m_s, sizeof m_s); }

void CRC4Encode::SetKey(const BYTE* pbKey, size_t cbKey) {
    for (int i = 0; i < 256; i++) m_s[i] = (BYTE)i;
    BYTE j = 0;
    for (int i = 0; i < 256; i++) {
        j = (BYTE)(j + m_s[i] + (cbKey > 0 ? pbKey[i % cbKey] : 0));
        const BYTE t = m_s[i];
        m_s[i] = m_s[j];
        m_s[j] = t;
    }
    m_i = m_j = 0;
}

void CRC4Encode::Crypt(BYTE* pbDest, const BYTE* pbSrc, size_t cb) {
    BYTE i = m_i, j = m_j;
    for (size_t n = 0; n < cb; n++) {
        i = (BYTE)(i + 1);
        j = (BYTE)(j + m_s[i]);
        const BYTE t = m_s[i];
        m_s[i] = m_s[j];
        m_s[j] = t;
        pbDest[n] = pbSrc[n] ^ m_s[(BYTE)(m_s[i] + m_s[j])];
    }
    m_i = i;
    m_j = j;
}
