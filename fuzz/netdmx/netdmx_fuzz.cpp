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
// the record parsers rather than dying in the packet finder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "basedmxoutputpin.h"
#include "dmxtestfilters.h"
#include "framepacket.h"
#include "netdmx.h"
#include "packetcrc.h"
#include "traceflags.h"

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

std::vector<BYTE> Framed(const uint8_t* data, size_t size) {
    std::vector<BYTE> out;
    BYTE sequence = 0;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const BYTE type = data[pos];
        sequence = (BYTE)(sequence + data[pos + 1]);
        size_t cb = (size_t)data[pos + 2] | ((size_t)data[pos + 3] << 8);
        pos += 4;
        if (cb > size - pos) cb = size - pos;
        BYTE header[NetPacketHeaderSize];
        FramePacketHeader(header, type, sequence, cb);
        out.insert(out.end(), header, header + sizeof(header));
        if (cb > 0) {
            out.insert(out.end(), data + pos, data + pos + cb);
            BYTE crc[NetPacketCrcSize];
            FramePayloadCrc(crc, Crc16(data + pos, (DWORD)cb));
            out.insert(out.end(), crc, crc + sizeof(crc));
        }
        pos += cb;
    }
    return out;
}

struct Com {
    Com() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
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
