// Filters for the graph manager tests, built on the base classes and
// created by class identifier (CoRegisterClassObject in this process), so
// that the graph can find them through the filter mapper like any
// registered filter.
//
// One configurable class: a filter with input pins that accept one media
// type each and output pins that offer one type each. A filter of kind
// Splitter creates its outputs while its input connects and calls back into
// the graph from there; kind FileSource answers IFileSourceFilter.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streams.h"

namespace graphtest {

struct PinDesc {
    bool output;
    const GUID* major;
    const GUID* subtype;
};

enum class Kind { Plain, Splitter, FileSource };

struct FilterDesc {
    CLSID clsid;
    const char16_t* name;
    DWORD merit;
    Kind kind;
    std::vector<PinDesc> pins;
};

// Media types of the tests: sources offer A, converters turn A into B (or
// into C, which nothing renders), sinks render B, splitters take D.
extern const GUID SUBTYPE_A, SUBTYPE_B, SUBTYPE_C, SUBTYPE_D;

// What the filters did, in order, as "<filter name>:<what>" lines.
class ActionLog {
public:
    static void Add(const std::string& line);
    static std::vector<std::string> Lines();
    static void Clear();
    // Waits (bounded) until a line equal to `line` is logged.
    static bool WaitFor(const std::string& line, int timeoutMs = 10000);
};

class TestFilter : public CBaseFilter, public IFileSourceFilter {
public:
    TestFilter(const FilterDesc& desc, LPUNKNOWN pUnk, HRESULT* phr);
    ~TestFilter() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    // IFileSourceFilter (kind FileSource only)
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // Called by an input pin once it is connected.
    HRESULT OnInputConnected();
    // Sends an event to the graph as a renderer or a source would.
    HRESULT Raise(LONG code, LONG_PTR p1, LONG_PTR p2) { return NotifyEvent(code, p1, p2); }
    // Raises EC_STARVATION on a thread of its own while holding the filter
    // lock for holdMs; returns that thread's id once it has notified.
    DWORD RaiseStarvationFromStreamingThread(int holdMs);
    // Joins the streaming thread started above.
    void JoinStreamingThread();

    const FilterDesc& Desc() const { return m_desc; }
    std::string NameA() const;
    REFERENCE_TIME LastRunStart() const { return m_tLastRun; }
    std::u16string LoadedFile() const { return m_loaded; }
    GUID LoadedSubtype() const { return m_loadedSubtype; }

    // While set, GetState reports VFW_S_STATE_INTERMEDIATE when paused, as
    // a starving source does until data arrives.
    std::atomic<bool> m_bHoldPause{false};
    // Thread ids of the last Pause and of the last streaming-thread notify.
    std::atomic<DWORD> m_pauseThread{0};
    // When set, Stop raises EC_STARVATION from the streaming thread and
    // waits for it, as a source stopping its pull does.
    std::atomic<bool> m_bStarveOnStop{false};
    std::atomic<bool> m_bStopWaitTimedOut{false};
    // HRESULTs of the graph calls the splitter made from its CompleteConnect.
    std::vector<HRESULT> m_reentrantResults;

    CCritSec m_lock;  // filter lock, shared with the pins; after the graph lock

private:
    void AddPin(const PinDesc& pin);

    FilterDesc m_desc;
    std::vector<std::unique_ptr<CBasePin>> m_pins;
    REFERENCE_TIME m_tLastRun = -1;
    std::u16string m_loaded;
    GUID m_loadedSubtype = GUID_NULL;
    std::thread m_streaming;
};

// Registers a class factory for each description in this process; revoked by the
// destructor.
class TestClasses {
public:
    explicit TestClasses(const std::vector<FilterDesc>& descs);
    ~TestClasses();

private:
    std::vector<DWORD> m_cookies;
};

}  // namespace graphtest
