// The demultiplexer's stream set-up over arbitrary bytes, through the
// filter's own header phase (ReadStreamHeaders, one filter for every input)
// reading from a reader of the input's bytes: it creates outputs from the
// first stream header and gives each the media type and buffer size of its
// descriptor; then every output is asked what a downstream connection asks:
// its media type, the loose comparison with that type, and its allocator's
// size. The phase ends at the end of the bytes, at most the filter's limit
// of outputs exists, an output's type matches itself, and an allocator never
// exceeds a packet's payload per buffer.
//
// The first input byte: bit 6 chooses the reader (set: a live reader, whose
// bytes arrive a few at a time, from 1 to 64 by bits 0 to 5 on each read;
// clear: a stored file); its high bit frames the rest as a record list (see
// dmxdirect.h).
#include <algorithm>
#include <cstring>

#include "netdmx/basedmxoutputpin.h"
#include "fuzz/dmxdirect.h"
#include "fuzz/fuzzinput.h"
#include "filtercommon/traceflags.h"
#include "interfaces/streamingasyncreader.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "streamsetup", pszWhat); }

const HRESULT kAtEnd = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);

// The input's bytes as the filter's upstream reader: a stored file (whole
// ranges, S_FALSE at its end, ERROR_HANDLE_EOF beyond it) or, when live, a
// live reader to which `piece` more bytes arrive on each read, ending with
// ERROR_HANDLE_EOF once everything has arrived and been read. The sample
// requests of a pull are not used by the header phase.
class CBytesReader final : public IStreamingAsyncReader {
public:
    CBytesReader(const std::vector<BYTE>& bytes, bool bLive, size_t piece)
        : m_bytes(bytes), m_bLive(bLive), m_piece(piece) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IAsyncReader || (m_bLive && riid == IID_IStreamingAsyncReader)) {
            *ppv = static_cast<IStreamingAsyncReader*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }

    STDMETHODIMP RequestAllocator(IMemAllocator*, ALLOCATOR_PROPERTIES*, IMemAllocator**) override { return E_NOTIMPL; }
    STDMETHODIMP Request(IMediaSample*, DWORD_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP WaitForNext(DWORD, IMediaSample**, DWORD_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncReadAligned(IMediaSample*) override { return E_NOTIMPL; }
    STDMETHODIMP SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer) override {
        ++m_cReads;
        if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
        if ((size_t)llPosition >= m_bytes.size()) return kAtEnd;
        const size_t cb = std::min(m_bytes.size() - (size_t)llPosition, (size_t)lLength);
        std::memcpy(pBuffer, m_bytes.data() + llPosition, cb);
        return cb == (size_t)lLength ? S_OK : S_FALSE;
    }
    STDMETHODIMP Length(LONGLONG* pTotal, LONGLONG* pAvailable) override {
        if (pTotal) *pTotal = (LONGLONG)m_bytes.size();
        if (pAvailable) *pAvailable = (LONGLONG)m_arrived;
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }

    STDMETHODIMP ReadAvailable(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) override {
        ++m_cReads;
        *plRead = 0;
        if (llPosition < 0 || lLength < 0) return E_INVALIDARG;
        m_arrived = std::min(m_bytes.size(), m_arrived + m_piece);
        if ((size_t)llPosition >= m_bytes.size()) return kAtEnd;
        if ((size_t)llPosition >= m_arrived) return S_OK;
        const size_t cb = std::min(m_arrived - (size_t)llPosition, (size_t)lLength);
        std::memcpy(pBuffer, m_bytes.data() + llPosition, cb);
        *plRead = (LONG)cb;
        return S_OK;
    }
    STDMETHODIMP ReadData(ULONG, LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) override {
        return ReadAvailable(llPosition, lLength, pBuffer, plRead);
    }
    STDMETHODIMP PrepareLiveRead() override { return S_OK; }

    ULONG m_cRef = 1;
    size_t m_cReads = 0;

private:
    const std::vector<BYTE>& m_bytes;
    const bool m_bLive;
    const size_t m_piece;
    size_t m_arrived = 0;
};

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
    dmx->StartOver();

    const bool bLive = (data[0] & 0x40) != 0;
    const size_t piece = 1 + (size_t)(data[0] & 0x3F);
    std::vector<BYTE> bytes;
    if (data[0] & 0x80) {
        bytes = fuzz::FramedPackets(data + 1, size - 1);
    } else {
        bytes.assign(data + 1, data + size);
    }
    CBytesReader reader(bytes, bLive, piece);
    dmx->SetUpstreamReader(&reader);
    const HRESULT hr = dmx->ReadStreamHeaders();
    dmx->SetUpstreamReader(nullptr);
    // The phase ends when the bytes do: each read takes at least one of
    // them or gives the end (a live read makes more arrive), never a wait
    // for its time-out.
    const size_t cMaxReads = (bLive ? bytes.size() / piece + bytes.size() / CNetDmx::kHeaderReadSize
                                    : bytes.size() / CNetDmx::kHeaderReadSize) +
                             4;
    Check(reader.m_cReads <= cMaxReads, "the header phase stops reading at the end of the bytes");
    Check(reader.m_cRef == 1, "the header phase holds no reference to its reader after it");
    (void)hr;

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
