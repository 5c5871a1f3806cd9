// The demultiplexer's stream set-up over arbitrary bytes, driven directly:
// the header phase's packet loop (one filter for every input, its outputs
// removed before each) creates outputs from the first stream header and
// gives each the media type and buffer size of its descriptor; then every
// output is asked what a downstream connection asks: its media type, the
// loose comparison with that type, and its allocator's size. At most the
// filter's limit of outputs exists, an output's type matches itself, and
// an allocator never exceeds a packet's payload per buffer.
//
// The first input byte: its low seven bits choose how many bytes arrive
// at a time; its high bit frames the rest as a record list (see
// dmxdirect.h).
#include <algorithm>
#include <cstring>

#include "netdmx/basedmxoutputpin.h"
#include "fuzz/dmxdirect.h"
#include "fuzz/fuzzinput.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "streamsetup", pszWhat); }

struct Harness {
    fuzz::DirectDmx* dmx = nullptr;
    Harness() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HRESULT hr = S_OK;
        dmx = new fuzz::DirectDmx(&hr);
        dmx->NonDelegatingAddRef();
        Check(SUCCEEDED(hr), "the filter is made");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Kept for the life of the process: libFuzzer ends it from any point.
    static Harness* harness = new Harness;
    fuzz::DirectDmx* dmx = harness->dmx;
    dmx->RemoveOutputPins();
    dmx->StartOver();

    const LONG cbRead = 1 + (LONG)(data[0] & 0x7F) * 16;
    std::vector<BYTE> bytes;
    if (data[0] & 0x80) {
        bytes = fuzz::FramedPackets(data + 1, size - 1);
    } else {
        bytes.assign(data + 1, data + size);
    }
    // As the header phase reads: bytes arrive at the tail of the parse
    // buffer, then every packet found is handled until the phase is done.
    BOOL bDone = FALSE;
    HRESULT hr = S_OK;
    for (size_t pos = 0; !bDone && SUCCEEDED(hr) && pos < bytes.size(); pos += (size_t)cbRead) {
        const LONG cb = (LONG)std::min(bytes.size() - pos, (size_t)cbRead);
        BYTE* pb = dmx->ReserveTail(cb);
        Check(pb != nullptr, "small reads are taken");
        std::memcpy(pb, bytes.data() + pos, (size_t)cb);
        dmx->m_cbUsed += cb;
        while (!bDone && dmx->FindPacket() == 0) {
            hr = dmx->HandleHeaderPacket(&bDone);
            if (FAILED(hr)) break;
            if (!bDone) dmx->RemovePacket();
        }
    }

    const int cOutputs = dmx->GetOutputPinCount();
    Check(cOutputs <= 16, "at most 16 outputs");
    for (int i = 0; i < cOutputs; i++) {
        CMediaType mt;
        if (dmx->GetMediaType(i + 1, 0, &mt) != S_OK) continue;
        Check(dmx->CheckMediaType(i + 1, &mt) == S_OK, "an output's own type is accepted");
        IMemAllocator* pAlloc = nullptr;
        if (FAILED(CreateMemoryAllocator(&pAlloc))) continue;
        ALLOCATOR_PROPERTIES props = {};
        if (dmx->DecideBufferSize(i + 1, pAlloc, &props) == S_OK) {
            Check(props.cbBuffer > 0 && (DWORD)props.cbBuffer <= NetPacketMaxPayload, "buffers fit a packet");
            Check(props.cBuffers >= CNetDmx::kMinOutputBuffers && props.cBuffers <= CNetDmx::kMaxOutputBuffers,
                  "the buffer count is bounded");
        }
        pAlloc->Release();
    }
    // The outputs and what was parsed go now, so that an input frees what
    // it allocated: libFuzzer checks for leaks after every input that did
    // not.
    dmx->RemoveOutputPins();
    dmx->StartOver();
    return 0;
}
