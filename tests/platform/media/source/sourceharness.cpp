#include "tests/platform/media/source/sourceharness.h"

#include <gtest/gtest.h>

#include "kernel.h"

namespace mediatest {

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

GetClassObjectFn ClassObjectEntry() {
    // Loaded for the whole program, so the component's threads and objects
    // never outlive its code.
    static HMODULE module = LoadLibraryA(VORN_MEDIASOURCE_PATH);
    if (!module) return nullptr;
    return reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
}

}  // namespace

HRESULT CreateMediaFileSource(IBaseFilter** ppFilter) {
    *ppFilter = nullptr;
    GetClassObjectFn entry = ClassObjectEntry();
    if (!entry) return E_FAIL;
    CComPtr<IClassFactory> factory;
    HRESULT hr = entry(CLSID_MediaFileSource, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

SourceHarness::SourceHarness() {
    EXPECT_EQ(CreateMediaFileSource(&m_source), S_OK);
    if (m_source) m_source->JoinFilterGraph(&m_graph, u"Media File Source");
}

SourceHarness::~SourceHarness() {
    if (!m_source) return;
    Stop();
    for (size_t i = 0; i < m_sinks.size(); ++i) {
        if (!m_sinks[i]) continue;
        m_sinks[i]->Pin()->Disconnect();
        m_sinks[i]->JoinFilterGraph(nullptr, nullptr);
    }
    for (CComPtr<IPin>& pin : OutputPins()) pin->Disconnect();
    m_source->JoinFilterGraph(nullptr, nullptr);
}

HRESULT SourceHarness::Load(const std::string& path) {
    CComQIPtr<IFileSourceFilter> file(m_source);
    if (!file) return E_NOINTERFACE;
    return file->Load(vorn::Utf8ToUtf16(path).c_str(), nullptr);
}

std::vector<CComPtr<IPin>> SourceHarness::OutputPins() {
    std::vector<CComPtr<IPin>> pins;
    CComPtr<IEnumPins> pEnum;
    if (FAILED(m_source->EnumPins(&pEnum))) return pins;
    IPin* pin = nullptr;
    while (pEnum->Next(1, &pin, nullptr) == S_OK) {
        CComPtr<IPin> p;
        p.Attach(pin);
        pins.push_back(p);
    }
    return pins;
}

HRESULT SourceHarness::Connect(size_t pin, const AM_MEDIA_TYPE* pmt) {
    std::vector<CComPtr<IPin>> pins = OutputPins();
    if (pin >= pins.size()) return E_INVALIDARG;
    if (m_sinks.size() < pins.size()) m_sinks.resize(pins.size());
    auto* sink = new RecordingSink();
    sink->AddRef();
    m_sinks[pin].reset(sink);
    sink->JoinFilterGraph(&m_graph, u"Sink");
    return pins[pin]->Connect(sink->Pin(), pmt);
}

void SourceHarness::ConnectAll() {
    std::vector<CComPtr<IPin>> pins = OutputPins();
    for (size_t i = 0; i < pins.size(); ++i) {
        if (i < m_sinks.size() && m_sinks[i]) continue;
        EXPECT_EQ(Connect(i), S_OK) << "pin " << i;
    }
}

void SourceHarness::SetClock(IReferenceClock* pClock) {
    for (auto& sink : m_sinks) {
        if (sink) sink->SetSyncSource(pClock);
    }
    m_source->SetSyncSource(pClock);
}

HRESULT SourceHarness::SetLive(LONG live) {
    CComQIPtr<IMediaFileSource> source(m_source);
    return source ? source->put_Live(live) : E_NOINTERFACE;
}

HRESULT SourceHarness::Pause() {
    for (auto& sink : m_sinks) {
        if (sink) {
            EXPECT_EQ(sink->Pause(), S_OK);
        }
    }
    return m_source->Pause();
}

HRESULT SourceHarness::Run(REFERENCE_TIME tStart) {
    for (auto& sink : m_sinks) {
        if (sink) {
            EXPECT_EQ(sink->Run(tStart), S_OK);
        }
    }
    return m_source->Run(tStart);
}

HRESULT SourceHarness::Stop() {
    for (auto& sink : m_sinks) {
        if (sink) sink->Stop();
    }
    return m_source->Stop();
}

bool SourceHarness::WaitForEndOfStream(std::chrono::milliseconds timeout, int count) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto& sink : m_sinks) {
        if (!sink) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!sink->WaitForEndOfStream(std::max(left, std::chrono::milliseconds(0)), count)) return false;
    }
    return true;
}

}  // namespace mediatest
