/*
 * Implements test DirectShow filters wired pin to pin without a graph manager. PushPin copies
 * caller bytes into one delivery sample and stamps it with its byte offset. PullToPush drives an
 * upstream IAsyncReader through Request and WaitForNext and forwards each completed piece through
 * its own PushPin. ScriptedReaderSource answers SyncReadAligned, Length and flushes from a fixed
 * Script plus mutable state under m_stateLock. Its reader is reached through the output pin's
 * QueryInterface and forwards reference counting to that pin, and a scripted wait blocks on
 * m_flushed until BeginFlush sets the flushing flag.
 */
#include "tests/platform/dshow/runtime/testfilters.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include "annotatedmutex.h"

namespace dshowrt {

namespace {

const CLSID CLSID_TestPushSource = {0x5b7e1c20, 0x31d4, 0x4a8f, {0x92, 0x0c, 0x6d, 0x11, 0x3e, 0x70, 0x00, 0x01}};
const CLSID CLSID_TestPullToPush = {0x5b7e1c20, 0x31d4, 0x4a8f, {0x92, 0x0c, 0x6d, 0x11, 0x3e, 0x70, 0x00, 0x02}};
const CLSID CLSID_TestPushOnlySink = {0x5b7e1c20, 0x31d4, 0x4a8f, {0x92, 0x0c, 0x6d, 0x11, 0x3e, 0x70, 0x00, 0x03}};
const CLSID CLSID_TestScriptedReader = {0x5b7e1c20, 0x31d4, 0x4a8f, {0x92, 0x0c, 0x6d, 0x11, 0x3e, 0x70, 0x00, 0x04}};

// Long enough for any read of these tests on a loaded machine, short enough
// that a lost completion fails the test instead of hanging it.
constexpr DWORD kWaitMs = 10000;

}  // namespace

PushPin::PushPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseOutputPin(NAME("push pin"), pFilter, pLock, phr, u"Out") {}

// Only the major type is checked, so any subtype is accepted.
HRESULT PushPin::CheckMediaType(const CMediaType* pmt) { return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }

// Offers exactly one type, Stream with a null subtype; position 1 and beyond end the enumeration.
HRESULT PushPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&GUID_NULL);
    return S_OK;
}

HRESULT PushPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) {
    // Asks for two buffers of m_cbBuffer bytes with an alignment of at least 1, so an allocator
    // that proposes cbAlign 0 is asked for 1. SetProperties' result is the pin's answer.
    ALLOCATOR_PROPERTIES request = {2, m_cbBuffer, std::max<LONG>(1, pProps->cbAlign), 0}, actual;
    return pAlloc->SetProperties(&request, &actual);
}

// Copies into a single delivery buffer: a size larger than that buffer is refused with
// E_INVALIDARG after releasing the sample, never split or cut short.
HRESULT PushPin::Send(const BYTE* data, LONG size, std::optional<LONGLONG> offset) {
    IMediaSample* pSample = nullptr;
    HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* pBuffer = nullptr;
    pSample->GetPointer(&pBuffer);
    if (size > pSample->GetSize()) {
        pSample->Release();
        return E_INVALIDARG;
    }
    // The copy is skipped for size 0, so an empty sample may be sent with a null data pointer.
    if (size) std::memcpy(pBuffer, data, size_t(size));
    pSample->SetActualDataLength(size);
    if (offset) {
        // Times are plain byte offsets: offset 100 with size 20 gives 100..120, unlike the
        // UNITS-scaled request times in PullToPush::Copy.
        REFERENCE_TIME start = *offset, stop = *offset + size;
        pSample->SetTime(&start, &stop);
    } else {
        // Without an offset the sample carries no times.
        pSample->SetTime(nullptr, nullptr);
    }
    hr = Deliver(pSample);
    // The pin's reference is dropped whether or not delivery succeeded.
    pSample->Release();
    return hr;
}

PushSource::PushSource()
    : CBaseFilter(NAME("push source"), nullptr, &m_lock, CLSID_TestPushSource), m_pin(this, &m_lock, nullptr) {}

PullPin::PullPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBasePin(NAME("pull pin"), pFilter, pLock, phr, u"In", PINDIR_INPUT) {}

// Releases a reader still held from CheckConnect when the pin is destroyed while connected.
PullPin::~PullPin() { BreakConnect(); }

HRESULT PullPin::CheckMediaType(const CMediaType*) { return S_OK; }

HRESULT PullPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    // QueryInterface leaves m_pReader holding a reference until BreakConnect; an upstream pin
    // without IAsyncReader fails the connection with its error.
    return pPin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&m_pReader));
}

HRESULT PullPin::BreakConnect() {
    if (m_pReader) m_pReader->Release();
    // Nulled after release so a second BreakConnect, such as the destructor's after a disconnect,
    // releases nothing.
    m_pReader = nullptr;
    return CBasePin::BreakConnect();
}

PullToPush::PullToPush()
    : CBaseFilter(NAME("pull to push"), nullptr, &m_lock, CLSID_TestPullToPush),
      m_in(this, &m_lock, nullptr),
      m_out(this, &m_lock, nullptr) {}

// Reads from 0 to the reported length with one request in flight at a time, forwarding each
// completed piece at its byte offset.
HRESULT PullToPush::Copy(LONG piece) {
    IAsyncReader* pReader = m_in.Reader();
    if (!pReader) return VFW_E_NOT_CONNECTED;
    LONGLONG total = 0, available = 0;
    HRESULT hr = pReader->Length(&total, &available);
    if (FAILED(hr)) return hr;
    ALLOCATOR_PROPERTIES request = {1, piece, 1, 0};
    IMemAllocator* pAlloc = nullptr;
    // No preferred allocator is passed, so the reader supplies one for a single buffer of piece
    // bytes.
    hr = pReader->RequestAllocator(nullptr, &request, &pAlloc);
    if (FAILED(hr)) return hr;
    hr = pAlloc->Commit();
    // The position advances by the bytes actually returned rather than by piece, so a short piece
    // is followed by a request where its data stopped.
    for (LONGLONG position = 0; SUCCEEDED(hr) && position < total;) {
        IMediaSample* pSample = nullptr;
        hr = pAlloc->GetBuffer(&pSample, nullptr, nullptr, 0);
        if (FAILED(hr)) break;
        // Request times are byte positions times UNITS, with the stop clamped to the length: piece
        // 4096 at position 8192 of total 10000 asks for 8192*UNITS..10000*UNITS.
        REFERENCE_TIME start = position * UNITS;
        REFERENCE_TIME stop = std::min<LONGLONG>(total, position + piece) * UNITS;
        pSample->SetTime(&start, &stop);
        // The position doubles as the request's cookie, compared with the one WaitForNext returns.
        hr = pReader->Request(pSample, DWORD_PTR(position));
        if (FAILED(hr)) {
            pSample->Release();
            break;
        }
        IMediaSample* pDone = nullptr;
        DWORD_PTR user = 0;
        hr = pReader->WaitForNext(kWaitMs, &pDone, &user);
        if (pDone) {
            BYTE* pData = nullptr;
            pDone->GetPointer(&pData);
            const LONG got = pDone->GetActualDataLength();
            // Only an S_OK completion with the matching cookie is forwarded; another success code,
            // such as S_FALSE, or a mismatched cookie becomes E_UNEXPECTED and ends the loop.
            if (hr == S_OK && user == DWORD_PTR(position))
                hr = m_out.Send(pData, got, position);
            else if (SUCCEEDED(hr))
                hr = E_UNEXPECTED;
            position += got;
            pDone->Release();
            // A completion with no bytes would leave the position unchanged and repeat the same
            // request forever, so it fails instead.
            if (SUCCEEDED(hr) && got == 0) hr = E_UNEXPECTED;
        }
    }
    // Reached on every path once the allocator exists, including a failed Commit.
    pAlloc->Decommit();
    pAlloc->Release();
    // Downstream sees end of stream only after a complete, successful copy.
    if (SUCCEEDED(hr)) hr = m_out.DeliverEndOfStream();
    return hr;
}

PushOnlySink::PushOnlySink()
    : CBaseFilter(NAME("push-only sink"), nullptr, &m_lock, CLSID_TestPushOnlySink), m_pin(this, &m_lock, nullptr) {}

// Each byte depends on its offset alone, so any read can be checked independently: offset 1 gives
// 131, offset 2 gives 262 truncated to 6, and the shifted term contributes from offset 2048 on.
BYTE ScriptedByte(LONGLONG offset) { return BYTE((offset * 131) ^ (offset >> 11)); }

ScriptedReaderSource::ScriptedReaderSource(const Script& script)
    : CBaseFilter(NAME("scripted reader"), nullptr, &m_lock, CLSID_TestScriptedReader),
      m_script(script),
      m_pin(this, &m_lock),
      m_reader(this),
      m_has(script.has) {}

// Affects only later reads and Length; reads parked for a flush are not woken.
void ScriptedReaderSource::SetHas(LONGLONG has) {
    vorn::MutexLock lock(m_stateLock);
    m_has = has;
}

// The counters are read under m_stateLock so a test thread can poll them while reader calls run on
// other threads.
int ScriptedReaderSource::Reads() {
    vorn::MutexLock lock(m_stateLock);
    return m_reads;
}

int ScriptedReaderSource::Passes() {
    vorn::MutexLock lock(m_stateLock);
    return m_passes;
}

int ScriptedReaderSource::Flushes() {
    vorn::MutexLock lock(m_stateLock);
    return m_flushes;
}

int ScriptedReaderSource::Waiting() {
    vorn::MutexLock lock(m_stateLock);
    return m_waiting;
}

ScriptedReaderSource::OutputPin::OutputPin(ScriptedReaderSource* pFilter, CCritSec* pLock)
    : CBasePin(NAME("scripted reader pin"), pFilter, pLock, nullptr, u"Output", PINDIR_OUTPUT), m_pSource(pFilter) {}

// IAsyncReader is answered with the embedded reader, whose own QueryInterface comes back here, so
// both interfaces lead to the same pin.
STDMETHODIMP ScriptedReaderSource::OutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IAsyncReader) return GetInterface(static_cast<IAsyncReader*>(&m_pSource->m_reader), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT ScriptedReaderSource::OutputPin::CheckMediaType(const CMediaType* pmt) {
    return pmt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE;
}

HRESULT ScriptedReaderSource::OutputPin::GetMediaType(int iPosition, CMediaType* pmt) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    pmt->InitMediaType();
    pmt->SetType(&MEDIATYPE_Stream);
    pmt->SetSubtype(&GUID_NULL);
    return S_OK;
}

STDMETHODIMP ScriptedReaderSource::Reader::QueryInterface(REFIID riid, void** ppv) {
    return m_pSource->m_pin.QueryInterface(riid, ppv);
}

// The reader keeps no count of its own; its lifetime is the pin's.
STDMETHODIMP_(ULONG) ScriptedReaderSource::Reader::AddRef() { return m_pSource->m_pin.AddRef(); }

STDMETHODIMP_(ULONG) ScriptedReaderSource::Reader::Release() { return m_pSource->m_pin.Release(); }

// The requested alignment is raised to the script's, so a request for 1 against a script align of
// 512 asks for 512. The caller's preferred allocator is used if it accepts the request; otherwise
// a fresh memory allocator is created.
STDMETHODIMP ScriptedReaderSource::Reader::RequestAllocator(IMemAllocator* pPreferred, ALLOCATOR_PROPERTIES* pProps,
                                                            IMemAllocator** ppActual) {
    CheckPointer(pProps, E_POINTER);
    CheckPointer(ppActual, E_POINTER);
    *ppActual = nullptr;
    ALLOCATOR_PROPERTIES request = *pProps, actual = {};
    request.cbAlign = std::max(request.cbAlign, m_pSource->m_script.align);
    // A preferred allocator that rejects the request is neither returned nor released.
    if (pPreferred && SUCCEEDED(pPreferred->SetProperties(&request, &actual))) {
        pPreferred->AddRef();
        *ppActual = pPreferred;
        return S_OK;
    }
    IMemAllocator* pOwn = nullptr;
    HRESULT hr = CreateMemoryAllocator(&pOwn);
    if (FAILED(hr)) return hr;
    hr = pOwn->SetProperties(&request, &actual);
    if (FAILED(hr)) {
        pOwn->Release();
        return hr;
    }
    *ppActual = pOwn;
    return S_OK;
}

// Position and length come from the sample times divided by UNITS: times 512*UNITS..1024*UNITS
// read 512 bytes at offset 512.
STDMETHODIMP ScriptedReaderSource::Reader::SyncReadAligned(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    const Script& script = m_pSource->m_script;
    REFERENCE_TIME tStart = 0, tStop = 0;
    if (pSample->GetTime(&tStart, &tStop) != S_OK) return VFW_E_SAMPLE_TIME_NOT_SET;
    const LONGLONG position = tStart / UNITS, length = tStop / UNITS - position;
    // Calls rejected here or on alignment return before the counters change, so they are not
    // counted as reads.
    if (position < 0 || length < 0 || length > pSample->GetSize()) return E_INVALIDARG;
    if (position % script.align || length % script.align) return VFW_E_BADALIGN;
    LONGLONG has = 0;
    {
        vorn::MutexLock lock(m_pSource->m_stateLock);
        has = m_pSource->m_has;
        // The index counts every read that passed the argument checks, failing and waiting ones
        // included, so failingRead 2 hits the third such read.
        const int index = m_pSource->m_reads++;
        // A read at offset 0 counts as a pass even when it then fails or waits.
        if (position == 0) m_pSource->m_passes++;
        if (index == script.failingRead) return script.failure;
        if (script.waitFrom >= 0 && position >= script.waitFrom) {
            // Bounded, so that a client that never flushes fails its test
            // instead of hanging it.
            m_pSource->m_waiting++;
            const bool flushed =
                lock.WaitFor(m_pSource->m_flushed, std::chrono::seconds(30),
                             [this]() VORN_REQUIRES(m_pSource->m_stateLock) { return m_pSource->m_bFlushing; });
            m_pSource->m_waiting--;
            // A wait that ends with the flag set returns VFW_E_WRONG_STATE; one that runs out the
            // 30 seconds returns VFW_E_TIMEOUT.
            return flushed ? VFW_E_WRONG_STATE : VFW_E_TIMEOUT;
        }
    }
    BYTE* pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr)) return hr;
    // Uses the snapshot of m_has taken under the lock; a read at or past it returns no bytes and
    // ERROR_HANDLE_EOF.
    if (position >= has) {
        pSample->SetActualDataLength(0);
        return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    }
    // With has 1000, position 512 and length 1024, got is 488 and the result is S_FALSE.
    const LONGLONG got = std::min(length, has - position);
    for (LONGLONG i = 0; i < got; i++) pData[i] = ScriptedByte(position + i);
    pSample->SetActualDataLength(LONG(got));
    return got == length ? S_OK : S_FALSE;
}

STDMETHODIMP ScriptedReaderSource::Reader::Length(LONGLONG* pTotal, LONGLONG* pAvailable) {
    const Script& script = m_pSource->m_script;
    // A scripted failure returns before either output is written; the total may exceed the bytes
    // available.
    if (FAILED(script.lengthResult)) return script.lengthResult;
    if (pTotal) *pTotal = script.length;
    if (pAvailable) {
        vorn::MutexLock lock(m_pSource->m_stateLock);
        *pAvailable = m_pSource->m_has;
    }
    return S_OK;
}

STDMETHODIMP ScriptedReaderSource::Reader::BeginFlush() {
    vorn::MutexLock lock(m_pSource->m_stateLock);
    // The flag stays set until EndFlush, and notify_all wakes every parked read at once.
    m_pSource->m_bFlushing = true;
    m_pSource->m_flushes++;
    m_pSource->m_flushed.notify_all();
    return S_OK;
}

STDMETHODIMP ScriptedReaderSource::Reader::EndFlush() {
    vorn::MutexLock lock(m_pSource->m_stateLock);
    // Only clears the flag, so reads at waitFrom that arrive afterwards wait again.
    m_pSource->m_bFlushing = false;
    return S_OK;
}

// Looks at no more than 16 pins and returns an empty pointer when enumeration fails or no pin has
// that direction.
ComPtr<IPin> FindPin(IBaseFilter* pFilter, PIN_DIRECTION dir) {
    ComPtr<IEnumPins> pins;
    ComPtr<IPin> found;
    if (FAILED(pFilter->EnumPins(pins.Out()))) return found;
    for (int i = 0; i < 16; i++) {
        ComPtr<IPin> pin;
        if (pins->Next(1, pin.Out(), nullptr) != S_OK) break;
        PIN_DIRECTION pinDir;
        if (SUCCEEDED(pin->QueryDirection(&pinDir)) && pinDir == dir) return pin;
    }
    return found;
}

}  // namespace dshowrt
