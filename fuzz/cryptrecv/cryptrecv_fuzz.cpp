// The RC4 layer's receive side over arbitrary bytes from the wire. The first
// byte chooses the inner read size, the second the caller's buffer size; the
// rest is the received stream. What Recv hands out must be whole plain
// packets with valid checksums and the flag cleared, nothing else.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzztransport.h"
#include "netsnk/cryptconnection.h"
#include "filtercommon/netparse.h"
#include "filtercommon/packetcrc.h"

namespace {

void Require(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        fprintf(stderr, "crypt receive invariant broken: %s\n", pszWhat);
        abort();
    }
}

// The key the seed corpus was encrypted with: bytes 0x00..0x0f.
const BYTE kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = (size_t)data[0] * 16 + 1;
    const ULONG cbBuffer = (ULONG)data[1] * 4 + 1;
    CFuzzTransport transport(data + 2, size - 2, piece);
    CCryptConnection* pCrypt = new CCryptConnection(&transport, kKey, kKey);
    std::vector<BYTE> out, buffer(cbBuffer);
    for (size_t round = 0; round < size + 16; round++) {
        ULONG got = 0;
        const HRESULT hr = pCrypt->Recv(buffer.data(), cbBuffer, &got, 1000);
        Require(got <= cbBuffer, "no more than asked for");
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        if (hr != S_OK || got == 0) break;
    }
    pCrypt->Release();
    Require(transport.m_cRef == 1, "the wrapper released the inner connection");

    CNetParse parse;
    parse.Append(out.data(), (LONG)out.size());
    while (parse.FindPacket() == 0) {
        Require((parse.m_pData[PacketHeaderTypeOffset] & RC4PayloadFlag) == 0, "flag cleared");
        parse.RemovePacket();
    }
    Require(parse.m_cbUsed == 0, "only whole valid packets handed out");
    return 0;
}
