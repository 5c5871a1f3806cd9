/*
 * Implements the configurable test filter, its pins, its class factory and the shared action log.
 * Each registered factory builds a TestFilter from a copy of its description; the filter creates
 * GInPin and GOutPin objects that share its m_lock and match one exact major type and subtype
 * each. Creation, Pause, Run and Stop append "<name>:<action>" lines to a process-wide log guarded
 * by g_logMutex, whose condition variable wakes WaitFor. A Splitter's input connection calls back
 * into the graph and then adds the output pins, and the starvation helpers notify the graph from a
 * second thread while holding the filter lock.
 */
#include "tests/platform/dshow/graph/graphtestfilters.h"

#include <chrono>
#include <condition_variable>
#include <new>
#include "annotatedmutex.h"

namespace graphtest {

const GUID SUBTYPE_A = {0x6a1d0001, 0x5c1e, 0x4f0a, {0x91, 0x2b, 0x0d, 0x3c, 0x55, 0x10, 0x00, 0x0a}};
const GUID SUBTYPE_B = {0x6a1d0001, 0x5c1e, 0x4f0a, {0x91, 0x2b, 0x0d, 0x3c, 0x55, 0x10, 0x00, 0x0b}};
const GUID SUBTYPE_C = {0x6a1d0001, 0x5c1e, 0x4f0a, {0x91, 0x2b, 0x0d, 0x3c, 0x55, 0x10, 0x00, 0x0c}};
const GUID SUBTYPE_D = {0x6a1d0001, 0x5c1e, 0x4f0a, {0x91, 0x2b, 0x0d, 0x3c, 0x55, 0x10, 0x00, 0x0d}};

namespace {

// Guards g_log; a leaf, taken under filter locks.
vorn::Mutex g_logMutex;
// Notified by each Add so that WaitFor rechecks the log.
std::condition_variable g_logChanged;
std::vector<std::string> g_log VORN_GUARDED_BY(g_logMutex);

class GInPin : public CBaseInputPin {
public:
    GInPin(TestFilter* pFilter, HRESULT* phr, LPCWSTR name, const PinDesc& desc)
        : CBaseInputPin(NAME("graph test input"), pFilter, &pFilter->m_lock, phr, name),
          m_owner(pFilter),
          m_major(*desc.major),
          m_subtype(*desc.subtype) {}
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        // Exact match on major type and subtype; the format block is not looked at, and S_FALSE
        // refuses the type.
        return pmt->majortype == m_major && pmt->subtype == m_subtype ? S_OK : S_FALSE;
    }
    HRESULT CompleteConnect(IPin* pReceivePin) override {
        HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
        // A failing base connection is returned unchanged and the owner is not told.
        return FAILED(hr) ? hr : m_owner->OnInputConnected();
    }

private:
    TestFilter* m_owner;
    GUID m_major;
    GUID m_subtype;
};

class GOutPin : public CBaseOutputPin {
public:
    GOutPin(TestFilter* pFilter, HRESULT* phr, LPCWSTR name, const PinDesc& desc)
        : CBaseOutputPin(NAME("graph test output"), pFilter, &pFilter->m_lock, phr, name),
          m_major(*desc.major),
          m_subtype(*desc.subtype) {}
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return pmt->majortype == m_major && pmt->subtype == m_subtype ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
        // Exactly one type, at position 0; any higher position ends the enumeration.
        if (iPosition < 0) return E_INVALIDARG;
        if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
        pmt->InitMediaType();
        pmt->SetType(&m_major);
        pmt->SetSubtype(&m_subtype);
        pmt->SetFormatType(&FORMAT_None);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override {
        // One 1024-byte buffer; an alignment of 0 is raised to 1 before the allocator is asked.
        pProps->cBuffers = 1;
        pProps->cbBuffer = 1024;
        if (pProps->cbAlign < 1) pProps->cbAlign = 1;
        ALLOCATOR_PROPERTIES actual;
        return pAlloc->SetProperties(pProps, &actual);
    }
    // Used by Load to change what this output offers and accepts.
    void SetType(const GUID& major, const GUID& subtype) {
        m_major = major;
        m_subtype = subtype;
    }

private:
    GUID m_major;
    GUID m_subtype;
};

class Factory final : public IClassFactory {
public:
    explicit Factory(const FilterDesc& desc) : m_desc(desc) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG c = --m_cRef;
        // Deletes itself when the last reference goes.
        if (c == 0) delete this;
        return c;
    }
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        HRESULT hr = S_OK;
        // The outer unknown is passed on, so the filter can be aggregated.
        TestFilter* pFilter = new (std::nothrow) TestFilter(m_desc, pUnkOuter, &hr);
        if (!pFilter) return E_OUTOFMEMORY;
        // The temporary reference means a failed query frees the filter on the release below,
        // while a successful one leaves only the caller's reference.
        pFilter->NonDelegatingAddRef();
        if (SUCCEEDED(hr)) hr = pFilter->NonDelegatingQueryInterface(riid, ppv);
        pFilter->NonDelegatingRelease();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    FilterDesc m_desc;
    // Starts at 1: the code that creates the factory owns that reference.
    std::atomic<ULONG> m_cRef{1};
};

}  // namespace

void ActionLog::Add(const std::string& line) {
    vorn::MutexLock lock(g_logMutex);
    g_log.push_back(line);
    // Wakes all waiters; each rechecks the whole log.
    g_logChanged.notify_all();
}

std::vector<std::string> ActionLog::Lines() {
    vorn::MutexLock lock(g_logMutex);
    // Returns a copy taken under the lock.
    return g_log;
}

void ActionLog::Clear() {
    vorn::MutexLock lock(g_logMutex);
    // Waiters are not woken; they only see lines added afterwards.
    g_log.clear();
}

bool ActionLog::WaitFor(const std::string& line, int timeoutMs) {
    vorn::MutexLock lock(g_logMutex);
    // The predicate scans the whole log, so a line logged before this call counts too; false means
    // the timeout passed first.
    return lock.WaitFor(g_logChanged, std::chrono::milliseconds(timeoutMs), [&]() VORN_REQUIRES(g_logMutex) {
        for (const std::string& l : g_log) {
            if (l == line) return true;
        }
        return false;
    });
}

TestFilter::TestFilter(const FilterDesc& desc, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(NAME("graph test filter"), pUnk, &m_lock, desc.clsid), m_desc(desc) {
    for (const PinDesc& pin : desc.pins) {
        // A Splitter starts with its inputs only; its outputs come in OnInputConnected.
        if (m_desc.kind != Kind::Splitter || !pin.output) AddPin(pin);
    }
    (void)phr;
    // E.g. "Src:Created" for the Src description.
    ActionLog::Add(NameA() + ":Created");
}

// Waits for a streaming thread that is still joinable; one detached by Stop is not waited for.
TestFilter::~TestFilter() { JoinStreamingThread(); }

void TestFilter::AddPin(const PinDesc& pin) {
    HRESULT hr = S_OK;
    // Names come from the pin count so far: TransHigh gets In0 and Out1, a Splitter In0 and later
    // Out1 and Out2.
    std::u16string name = (pin.output ? u"Out" : u"In") + vorn::Utf8ToUtf16(std::to_string(m_pins.size()));
    if (pin.output) {
        m_pins.emplace_back(new GOutPin(this, &hr, name.c_str(), pin));
    } else {
        m_pins.emplace_back(new GInPin(this, &hr, name.c_str(), pin));
    }
}

STDMETHODIMP TestFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    // Only FileSource filters expose IFileSourceFilter; other kinds fall through to the base.
    if (riid == IID_IFileSourceFilter && m_desc.kind == Kind::FileSource)
        return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int TestFilter::GetPinCount() {
    // Locked because a Splitter's pin list grows while it connects.
    CAutoLock lock(&m_lock);
    return static_cast<int>(m_pins.size());
}

CBasePin* TestFilter::GetPin(int n) {
    CAutoLock lock(&m_lock);
    return n >= 0 && n < static_cast<int>(m_pins.size()) ? m_pins[n].get() : nullptr;
}

std::string TestFilter::NameA() const { return vorn::Utf16ToUtf8(m_desc.name); }

STDMETHODIMP TestFilter::Stop() {
    if (m_bStarveOnStop) {
        // Shared with the thread, which may outlive this call when it hangs.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // A thread from an earlier call must end before m_streaming is reused.
        JoinStreamingThread();
        m_streaming = std::thread([this, done] {
            CAutoLock lock(&m_lock);
            NotifyEvent(EC_STARVATION, 0, 0);
            *done = true;
        });
        // Polls 500 times at 10 ms, about 5 s, for the notify to finish.
        for (int i = 0; i < 500 && !*done; ++i) Sleep(10);
        if (*done) {
            m_streaming.join();
        } else {
            // Notify is stuck behind the lock this Stop's caller holds: the
            // fault under test. Leave the thread; the test reports it.
            m_bStopWaitTimedOut = true;
            m_streaming.detach();
        }
    }
    // Only after the wait, so the Stop line is logged once the notify finished or the wait gave
    // up.
    HRESULT hr = CBaseFilter::Stop();
    ActionLog::Add(NameA() + ":Stop");
    return hr;
}

STDMETHODIMP TestFilter::Pause() {
    HRESULT hr = CBaseFilter::Pause();
    // Read back through m_pauseThread.
    m_pauseThread = GetCurrentThreadId();
    ActionLog::Add(NameA() + ":Pause");
    return hr;
}

STDMETHODIMP TestFilter::Run(REFERENCE_TIME tStart) {
    HRESULT hr = CBaseFilter::Run(tStart);
    m_tLastRun = tStart;
    ActionLog::Add(NameA() + ":Run");
    return hr;
}

STDMETHODIMP TestFilter::GetState(DWORD dwMSecs, FILTER_STATE* State) {
    HRESULT hr = CBaseFilter::GetState(dwMSecs, State);
    // Only a successful paused state is changed; running, stopped and failures pass through.
    if (SUCCEEDED(hr) && *State == State_Paused && m_bHoldPause) return VFW_S_STATE_INTERMEDIATE;
    return hr;
}

STDMETHODIMP TestFilter::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    // A null name fails with E_POINTER before anything is stored.
    CheckPointer(pszFileName, E_POINTER);
    CAutoLock lock(&m_lock);
    m_loaded = pszFileName;
    // With a media type, each output pin is retyped so later connections use pmt's types; without
    // one the outputs keep their described type.
    if (pmt) {
        m_loadedSubtype = pmt->subtype;
        for (auto& pin : m_pins) {
            PIN_DIRECTION dir;
            pin->QueryDirection(&dir);
            // Output pins are always GOutPin objects, made by AddPin.
            if (dir == PINDIR_OUTPUT) static_cast<GOutPin*>(pin.get())->SetType(pmt->majortype, pmt->subtype);
        }
    }
    return S_OK;
}

STDMETHODIMP TestFilter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    // The outputs are cleared before the call reports that it is not implemented.
    if (pmt) std::memset(pmt, 0, sizeof(*pmt));
    return E_NOTIMPL;
}

HRESULT TestFilter::OnInputConnected() {
    // Only Splitter kinds act on connection.
    if (m_desc.kind != Kind::Splitter) return S_OK;
    IFilterGraph* pGraph = m_pGraph;
    if (pGraph) {
        // Calls into the graph from inside the connection, on the thread
        // that holds the graph lock.
        IEnumFilters* pEnum = nullptr;
        // Each result is kept so the test can check how the graph answers calls made while its own
        // lock is held.
        m_reentrantResults.push_back(pGraph->EnumFilters(&pEnum));
        if (pEnum) pEnum->Release();
        IBaseFilter* pSelf = nullptr;
        m_reentrantResults.push_back(pGraph->FindFilterByName(m_pName, &pSelf));
        if (pSelf) pSelf->Release();
        // Outputs of an earlier connection are dropped as a demultiplexer
        // drops them: both ends through the graph.
        for (auto& pin : m_pins) {
            PIN_DIRECTION dir;
            pin->QueryDirection(&dir);
            IPin* pPeer = pin->GetConnected();
            if (dir != PINDIR_OUTPUT || !pPeer) continue;
            // Held across both Disconnect calls, since the first may drop the pin's link to its
            // peer.
            pPeer->AddRef();
            m_reentrantResults.push_back(pGraph->Disconnect(pPeer));
            m_reentrantResults.push_back(pGraph->Disconnect(pin.get()));
            pPeer->Release();
        }
    }
    int outputs = 0;
    for (auto& pin : m_pins) {
        PIN_DIRECTION dir;
        pin->QueryDirection(&dir);
        if (dir == PINDIR_OUTPUT) ++outputs;
    }
    // Outputs are added once: the first connection finds none and adds Out1 and Out2; a
    // reconnection finds the disconnected ones and adds nothing.
    if (outputs == 0) {
        for (const PinDesc& pin : m_desc.pins) {
            if (pin.output) AddPin(pin);
        }
        // Bumps the pin version so callers can see that the pin set changed.
        IncrementPinVersion();
    }
    return S_OK;
}

DWORD TestFilter::RaiseStarvationFromStreamingThread(int holdMs) {
    JoinStreamingThread();
    std::atomic<DWORD> tid{0};
    // tid is set only after the notify returns, so a nonzero result means the event was sent; the
    // lock is then held holdMs longer.
    m_streaming = std::thread([this, holdMs, &tid] {
        CAutoLock lock(&m_lock);
        NotifyEvent(EC_STARVATION, 0, 0);
        tid = GetCurrentThreadId();
        Sleep(holdMs);
    });
    // Up to 1000 polls at 5 ms, about 5 s; 0 is returned if the thread has not notified by then.
    for (int i = 0; i < 1000 && tid == 0; ++i) Sleep(5);
    return tid;
}

void TestFilter::JoinStreamingThread() {
    // A no-op when no thread was started, or it was already joined or detached.
    if (m_streaming.joinable()) m_streaming.join();
}

TestClasses::TestClasses(const std::vector<FilterDesc>& descs) {
    for (const FilterDesc& desc : descs) {
        Factory* pFactory = new Factory(desc);
        DWORD cookie = 0;
        // A failed registration keeps no cookie, so the destructor revokes only what succeeded.
        if (SUCCEEDED(CoRegisterClassObject(desc.clsid, pFactory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
            m_cookies.push_back(cookie);
        // COM keeps its own reference while the class is registered; this drops the creation one.
        pFactory->Release();
    }
}

TestClasses::~TestClasses() {
    for (DWORD cookie : m_cookies) CoRevokeClassObject(cookie);
}

}  // namespace graphtest
