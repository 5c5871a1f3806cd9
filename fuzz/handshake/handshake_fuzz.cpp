// The sink's handshake over arbitrary client bytes. The first byte chooses
// the steps (bit 0: the encryption negotiation, bit 1: the logon) and the
// client (bit 2 set: a client that answers the sink as a real one does,
// scripted by the rest of the input as clienttransport.h describes, so that
// the logon is reached under the RC4 layer; clear: the rest of the input is
// what the client sends before it closes); the second byte the size of each
// read. Every run must end (the close ends a step at once), without a
// crash; a client never gets in by accident (with raw bytes no proof can
// match a challenge the input could not know; a scripted client only with
// Admin's password), and a scripted client that answers and proves itself
// as the first thing of each step gets in.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzztransport.h"
#include "fuzz/handshake/clienttransport.h"
#include "netsnk/netsnk.h"
#include "netsnk/netsnkconnection.h"
#include "tests/netsnk/snktest.h"

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "handshake", pszWhat); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const BYTE steps = data[0];
    const size_t piece = (size_t)(data[1] % 64) + 1;
    static CNetSnk* s_pSink = [] {
        CNetSnk* p = snktest::NewSink();
        BSTR name = SysAllocString(CClientTransport::kUser), password = SysAllocString(CClientTransport::kPassword);
        LONG index = 0;
        p->AddUser(name, password, &index);
        SysFreeString(name);
        SysFreeString(password);
        return p;
    }();

    if (steps & 4) {
        fuzz::Input script(data + 2, size - 2);
        CClientTransport transport(&script, piece);
        CNetSnkConnection* p = new CNetSnkConnection(&transport, 1);
        p->Interface()->AddRef();
        HRESULT hrOffer = S_OK, hrLogon = E_FAIL;
        CHandshakeLimit limit;
        if (steps & 1) {
            hrOffer = p->NegotiateEncryption(&limit);
            if (transport.m_firstAnswer == CClientTransport::First::Proved) {
                Check(hrOffer == S_OK, "a client's right answer to the offer is taken");
            }
            Check(FAILED(hrOffer) || transport.m_firstAnswer != CClientTransport::First::None,
                  "the negotiation needs an answer");
        }
        if (SUCCEEDED(hrOffer) && (steps & 2)) {
            hrLogon = p->Logon(s_pSink, &limit);
            if (transport.m_firstResponse == CClientTransport::First::Proved) {
                Check(hrLogon == S_OK, "Admin with the right password gets in");
            }
            Check(hrLogon != S_OK || transport.m_bRightProofSent, "only the right password gets in");
        }
        Check(transport.m_cRecvs <= transport.m_cbHandedOut + 16, "the handshake stops reading a closed connection");
        p->Interface()->Release();
        return 0;
    }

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
