// The sink's handshake over arbitrary client bytes. The first byte chooses
// the steps (bit 0: the encryption negotiation, bit 1: the logon) and the
// second the size of each read; the rest is what the client sends before it
// closes. Every run must end (the close ends a step at once), without a
// crash, and never admit a client by accident: no proof can match a
// challenge this input could not know.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzztransport.h"
#include "netsnk/netsnk.h"
#include "netsnk/netsnkconnection.h"
#include "tests/netsnk/snktest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const BYTE steps = data[0];
    const size_t piece = (size_t)(data[1] % 64) + 1;
    static CNetSnk* s_pSink = [] {
        CNetSnk* p = snktest::NewSink();
        BSTR name = SysAllocString(u"Admin"), password = SysAllocString(u"pw");
        LONG index = 0;
        p->AddUser(name, password, &index);
        SysFreeString(name);
        SysFreeString(password);
        return p;
    }();
    CFuzzTransport transport(data + 2, size - 2, piece);
    CNetSnkConnection* p = new CNetSnkConnection(&transport, 1);
    p->Interface()->AddRef();
    HRESULT hr = S_OK;
    CHandshakeLimit limit;
    if (steps & 1) hr = p->NegotiateEncryption(&limit);
    if (SUCCEEDED(hr) && (steps & 2)) hr = p->Logon(s_pSink, &limit);
    if ((steps & 2) && hr == S_OK) {
        fprintf(stderr, "a logon succeeded with bytes that could not know the challenge\n");
        abort();
    }
    // Reads end at the close: far fewer than a spin would make.
    if (transport.m_cRecvs > size + 16) {
        fprintf(stderr, "the handshake kept reading a closed connection\n");
        abort();
    }
    p->Interface()->Release();
    return 0;
}
