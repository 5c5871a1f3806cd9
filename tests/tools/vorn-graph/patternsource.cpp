#include "tests/tools/vorn-graph/patternsource.h"

#include <atomic>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streams.h"

namespace {

class CPatternPin : public CBaseOutputPin {
public:
    CPatternPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR name, bool bMain)
        : CBaseOutputPin(NAME("pattern output"), pFilter, pLock, phr, name), m_bMain(bMain) {}
    ~CPatternPin() override { Join(); }

    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_None ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
        if (iPosition < 0) return E_INVALIDARG;
        if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
        pmt->InitMediaType();
        pmt->SetType(&MEDIATYPE_Stream);
        pmt->SetSubtype(&MEDIASUBTYPE_None);
        pmt->SetFormatType(&FORMAT_None);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override {
        pProps->cBuffers = 2;
        pProps->cbBuffer = 4096;
        if (pProps->cbAlign < 1) pProps->cbAlign = 1;
        ALLOCATOR_PROPERTIES actual;
        return pAlloc->SetProperties(pProps, &actual);
    }
    HRESULT Active() override {
        HRESULT hr = CBaseOutputPin::Active();
        if (FAILED(hr)) return hr;
        Join();
        m_thread = std::thread([this] { Push(); });
        return S_OK;
    }
    HRESULT Inactive() override {
        HRESULT hr = CBaseOutputPin::Inactive();
        Join();
        return hr;
    }
    void SetRepeat(LONG repeat) { m_repeat = repeat; }

private:
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    HRESULT Send(const std::vector<BYTE>& data, REFERENCE_TIME* pStart, REFERENCE_TIME* pStop, LONGLONG* pMStart,
                 LONGLONG* pMStop, bool sync, bool disc) {
        IMediaSample* pSample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
        if (FAILED(hr)) return hr;
        BYTE* p = nullptr;
        pSample->GetPointer(&p);
        if (!data.empty()) memcpy(p, data.data(), data.size());
        pSample->SetActualDataLength(static_cast<LONG>(data.size()));
        pSample->SetTime(pStart, pStop);
        pSample->SetMediaTime(pMStart, pMStop);
        pSample->SetSyncPoint(sync);
        pSample->SetDiscontinuity(disc);
        hr = Deliver(pSample);
        pSample->Release();
        return hr;
    }
    void Push() {
        if (m_bMain) {
            REFERENCE_TIME start = 0, stop = 400000;
            LONGLONG mstart = 0, mstop = 5;
            if (FAILED(Send({'h', 'e', 'l', 'l', 'o'}, &start, &stop, &mstart, &mstop, true, true))) return;
            std::vector<BYTE> pattern(1000);
            for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<BYTE>((i * 7) & 0xFF);
            for (LONG i = 0; i < m_repeat; ++i) {
                start = 400000;
                if (FAILED(Send(pattern, &start, nullptr, nullptr, nullptr, false, false))) return;
            }
            if (FAILED(Send({}, nullptr, nullptr, nullptr, nullptr, false, false))) return;
        } else {
            REFERENCE_TIME start = 0, stop = 100;
            if (FAILED(Send({'w', 'o', 'r', 'l', 'd'}, &start, &stop, nullptr, nullptr, false, false))) return;
        }
        DeliverEndOfStream();
    }

    bool m_bMain;
    std::atomic<LONG> m_repeat{1};
    std::thread m_thread;
};

class CPatternSource : public CBaseFilter, public IDispatch {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
        return new (std::nothrow) CPatternSource(pUnk, phr);
    }
    CPatternSource(LPUNKNOWN pUnk, HRESULT* phr)
        : CBaseFilter(NAME("pattern source"), pUnk, &m_lock, CLSID_VornPatternSource) {
        m_main = std::make_unique<CPatternPin>(this, &m_lock, phr, u"Pattern", true);
        m_second = std::make_unique<CPatternPin>(this, &m_lock, phr, u"Second", false);
    }
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override {
        return n == 0 ? static_cast<CBasePin*>(m_main.get()) : n == 1 ? m_second.get() : nullptr;
    }

    STDMETHODIMP GetTypeInfoCount(UINT* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT cNames, LCID, DISPID* ids) override {
        if (cNames != 1) return E_INVALIDARG;
        if (lstrcmpiW(names[0], u"Repeat") != 0) {
            ids[0] = -1;
            return DISP_E_UNKNOWNNAME;
        }
        ids[0] = 1;
        return S_OK;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (id != 1) return DISP_E_MEMBERNOTFOUND;
        if (!(flags & DISPATCH_PROPERTYPUT) || !params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT value;
        VariantInit(&value);
        HRESULT hr = VariantChangeType(&value, &params->rgvarg[0], 0, VT_I4);
        if (FAILED(hr)) return hr;
        if (value.lVal < 0 || value.lVal > 100) return E_INVALIDARG;
        m_main->SetRepeat(value.lVal);
        return S_OK;
    }

private:
    CCritSec m_lock;  // filter lock, shared with the pins; after the graph lock
    std::unique_ptr<CPatternPin> m_main;
    std::unique_ptr<CPatternPin> m_second;
};

const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_None}};
const AMOVIESETUP_PIN kPins[] = {{u"Output", FALSE, TRUE, FALSE, TRUE, &CLSID_NULL, u"", 1, kTypes}};
const AMOVIESETUP_FILTER kFilter = {&CLSID_VornPatternSource, u"VORN Test Pattern Source", MERIT_DO_NOT_USE, 1, kPins};

__attribute__((constructor)) void ProcessAttach() {
    DllEntryPoint(reinterpret_cast<HINSTANCE>(VornModuleFromAddress(reinterpret_cast<const void*>(&ProcessAttach))),
                  DLL_PROCESS_ATTACH, nullptr);
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"VORN Test Pattern Source", &CLSID_VornPatternSource, CPatternSource::CreateInstance, nullptr, &kFilter},
};
int g_cTemplates = 1;

STDAPI DllRegisterServer() {
    // The filter category needs the filter mapper; the COM keys alone let
    // vorn-graph find the filter by name when there is none.
    if (SUCCEEDED(AMovieDllRegisterServer2(TRUE))) return S_OK;
    char path[4096];
    DWORD cch = GetModuleFileNameA(g_hInst, path, sizeof(path));
    if (cch == 0 || cch >= sizeof(path)) return E_FAIL;
    return AMovieSetupRegisterServer(CLSID_VornPatternSource, u"VORN Test Pattern Source",
                                     vorn::Utf8ToUtf16(std::string_view(path, cch)).c_str());
}

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
