// The demultiplexer's receive side over arbitrary bytes: the header phase
// reads them while the input connects (outputs, media types, buffer sizes
// from whatever descriptors they hold), then the receive path takes the same
// bytes in blocks, delivering to recording sinks. Nothing may be read or
// written out of bounds, and every sample delivered must fit its output's
// buffer.
//
// The first input byte: its low seven bits choose the block size; its high
// bit frames the rest. Framed, the rest is a list of records
//   type (1 byte), sequence step (1 byte), length (2 bytes, little-endian),
//   payload (up to length bytes)
// each written out as a packet with valid checksums, so that mutations reach
// the record parsers rather than dying in the packet finder. Record types
// 0x20 to 0x2F are encrypted by the harness under the key text that its key
// callback (registered for the process) gives: 0x20 writes an
// EncryptedStreamHeader with a valid key exchange (mode 1 or 2 by the
// sequence's low bit) and starts a new chain, 0x21, 0x22 and 0x24 the
// encrypted descriptor, sample and message on that chain, padded. Types 0x30
// to 0x3F do the same without padding, so that payloads of partial blocks
// (sent as they are, outside the chain) and wrong pad bytes reach the
// decryption.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "tests/support/aeslayer.h"
#include "netdmx/basedmxoutputpin.h"
#include "tests/netdmx/dmxtestfilters.h"
#include "filtercommon/framepacket.h"
#include "netdmx/netdmx.h"
#include "netdmx/netdmxsecuritymgr.h"
#include "filtercommon/packetcrc.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

// Outputs with larger buffers are left unconnected, so that one input does
// not commit 128 MB per stream.
constexpr LONG kMaxConnectedBuffer = 1 << 20;

void Require(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        std::fprintf(stderr, "netdmx invariant broken: %s\n", pszWhat);
        std::abort();
    }
}

constexpr char16_t kFuzzKey[] = u"fuzz key";

// The payload of a record of type 0x20-0x3F in its encrypted form, on the
// harness's chain; *pType becomes the encrypted packet type.
std::vector<BYTE> Encrypted(BYTE* pType, BYTE sequence, const uint8_t* p, size_t cb, aeslayer::Chain* pChain) {
    const bool bRaw = (*pType & 0x10) != 0;
    const BYTE plainType = *pType & 0x0F;
    std::vector<BYTE> body(p, p + cb);
    if (!bRaw) body.insert(body.end(), 16 - cb % 16, (BYTE)(16 - cb % 16));
    std::vector<BYTE> prefix;
    if (plainType == 0) {
        const int mode = 1 + (sequence & 1);
        uint8_t salt[16];
        for (int i = 0; i < 16; i++) salt[i] = (uint8_t)(sequence * 31 + i * 7);
        prefix.push_back((BYTE)mode);
        prefix.insert(prefix.end(), salt, salt + 16);
        const std::vector<BYTE> verifier = aeslayer::Verifier(kFuzzKey, sequence, salt);
        prefix.insert(prefix.end(), verifier.begin(), verifier.end());
        *pChain = aeslayer::Chain(aeslayer::DerivedKey(kFuzzKey, sequence, salt, mode), true);
    }
    *pType = (BYTE)(plainType + 7);
    if (*pChain && body.size() % 16 == 0) pChain->Run(body.data(), body.size());
    prefix.insert(prefix.end(), body.begin(), body.end());
    return prefix;
}

std::vector<BYTE> Framed(const uint8_t* data, size_t size) {
    std::vector<BYTE> out;
    BYTE sequence = 0;
    size_t pos = 0;
    aeslayer::Chain chain;
    while (pos + 4 <= size) {
        BYTE type = data[pos];
        sequence = (BYTE)(sequence + data[pos + 1]);
        size_t cb = (size_t)data[pos + 2] | ((size_t)data[pos + 3] << 8);
        pos += 4;
        if (cb > size - pos) cb = size - pos;
        std::vector<BYTE> payload(data + pos, data + pos + cb);
        if (type >= 0x20 && type <= 0x3F) payload = Encrypted(&type, sequence, data + pos, cb, &chain);
        BYTE header[NetPacketHeaderSize];
        FramePacketHeader(header, type, sequence, payload.size());
        out.insert(out.end(), header, header + sizeof(header));
        if (!payload.empty()) {
            out.insert(out.end(), payload.begin(), payload.end());
            BYTE crc[NetPacketCrcSize];
            FramePayloadCrc(crc, Crc16(payload.data(), (DWORD)payload.size()));
            out.insert(out.end(), crc, crc + sizeof(crc));
        }
        pos += cb;
    }
    return out;
}

// The harness's key callback, registered for the whole process.
class FuzzKey : public IQVNetDmxSecurity {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IQVNetDmxSecurity) {
            *ppv = static_cast<IQVNetDmxSecurity*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetKey(IUnknown*, IUnknown*, LPWSTR* pKey) override {
        constexpr size_t cb = sizeof(kFuzzKey);
        *pKey = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
        if (!*pKey) return E_OUTOFMEMORY;
        std::memcpy(*pKey, kFuzzKey, cb);
        return S_OK;
    }
};

struct Com {
    Com() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = S_OK;
        CUnknown* pObject = CNetDmxSecurityMgr::CreateInstance(nullptr, &hr);
        IQVNetDmxSecurityMgr* pManager = nullptr;
        if (pObject && SUCCEEDED(pObject->NonDelegatingQueryInterface(IID_IQVNetDmxSecurityMgr, (void**)&pManager))) {
            ULONG cookie = 0;
            // Never destroyed: the table may hold it until the process ends.
            pManager->RegisterProcessSecurity(NetDmxSecurityMgr_Register_KeepAlive, new FuzzKey(), &cookie);
            pManager->Release();
        }
    }
    ~Com() { CoUninitialize(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Com com;
    const LONG cbBlock = 1 + (LONG)(data[0] & 0x7F) * 127;
    dmxtest::ReaderScript script;
    if (data[0] & 0x80) {
        script.bytes = Framed(data + 1, size - 1);
    } else {
        script.bytes.assign(data + 1, data + size);
    }
    script.live = true;
    script.availableEnds = true;
    script.arrived = script.bytes.size();
    dmxtest::DmxChain chain(script);
    if (FAILED(chain.ConnectInput())) return 0;
    const int cOutputs = chain.OutputCount();
    Require(cOutputs <= 16, "at most 16 outputs");
    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = chain.netdmx->GetOutputPin(i);
        if (pPin->m_cbStreamBuffer > 0 && pPin->m_cbStreamBuffer <= kMaxConnectedBuffer) chain.ConnectOutput(i);
    }
    if (FAILED(chain.Pause())) return 0;

    IMemAllocator* pAlloc = nullptr;
    CreateMemoryAllocator(&pAlloc);
    ALLOCATOR_PROPERTIES props = {1, cbBlock, 1, 0}, actual;
    pAlloc->SetProperties(&props, &actual);
    pAlloc->Commit();
    IMediaSample* pSample = nullptr;
    pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0);
    BYTE* pb = nullptr;
    pSample->GetPointer(&pb);
    for (size_t pos = 0; pos < script.bytes.size(); pos += (size_t)cbBlock) {
        const size_t cb = std::min(script.bytes.size() - pos, (size_t)cbBlock);
        std::memcpy(pb, script.bytes.data() + pos, cb);
        pSample->SetActualDataLength((LONG)cb);
        if (FAILED(chain.netdmx->Receive(0, pSample))) break;
    }
    pSample->Release();
    pAlloc->Decommit();
    pAlloc->Release();
    chain.Stop();

    for (int i = 0; i < cOutputs; i++) {
        CBaseDmxOutputPin* pPin = chain.netdmx->GetOutputPin(i);
        if (!pPin->IsConnected()) continue;
        for (const dmxtest::ReceivedSample& s : chain.Sink(i)->Samples()) {
            Require(s.data.size() <= (size_t)pPin->m_AllocProps.cbBuffer, "a sample fits its output's buffer");
        }
    }
    return 0;
}
