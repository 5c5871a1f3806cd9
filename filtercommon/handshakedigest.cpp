/*
 * Feeds MD5 the counted text and then the salt, giving the handshake digests.
 */
#include "filtercommon/handshakedigest.h"

#include "filtercommon/md5encode.h"

void DigestText(BYTE out[16], const WCHAR* psz, size_t cch, const BYTE salt[16]) {
    CMD5Encode md5;
    for (size_t i = 0; i < cch && psz[i] != 0; i++) {
        // Low byte first, so each code unit is hashed little-endian on any host.
        const BYTE bytes[2] = {static_cast<BYTE>(psz[i]), static_cast<BYTE>(psz[i] >> 8)};
        md5.Update(bytes, 2);
    }
    md5.Update(salt, 16);
    md5.Final(out);
}
