/*
 * Builds the rival as a base-class filter with one input pin that accepts the stream type or the
 * tests' audio subtype and discards every sample it receives. The setup tables give the
 * registration its name, merit kRivalMerit and pin types, and the factory table ties the class id
 * to CreateInstance. DllRegisterServer and DllUnregisterServer hand these tables to
 * AMovieDllRegisterServer2. A load-time constructor calls DllEntryPoint with the module found from
 * that constructor's own address.
 */
#include "tests/meritctl/rivalfilter.h"

#include <new>

#include "streams.h"
#include "interfaces/vornids.h"

namespace {

class CRivalPin : public CBaseInputPin {
public:
    CRivalPin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr)
        : CBaseInputPin(NAME("rival input"), pFilter, pLock, phr, u"In") {}

    HRESULT CheckMediaType(const CMediaType* pmt) override {
        if (pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_NetMuxStream) return S_OK;
        if (pmt->majortype == MEDIATYPE_Audio && pmt->subtype == kRivalAudioSubtype) return S_OK;
        // S_FALSE refuses the type without reporting an error.
        return S_FALSE;
    }

    // A file source connects only to a pin that asks for its reader.
    HRESULT CheckConnect(IPin* pPin) override {
        // The reader is only asked for and then released; the base class decides whether the
        // connection is made.
        IAsyncReader* pReader = nullptr;
        if (SUCCEEDED(pPin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&pReader))) && pReader) {
            pReader->Release();
        }
        return CBaseInputPin::CheckConnect(pPin);
    }

    STDMETHODIMP Receive(IMediaSample*) override { return S_OK; }
};

class CRivalFilter : public CBaseFilter {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
        return new (std::nothrow) CRivalFilter(pUnk, phr);
    }
    CRivalFilter(LPUNKNOWN pUnk, HRESULT* phr)
        : CBaseFilter(NAME("merit rival"), pUnk, &m_lock, CLSID_VornMeritRival), m_pin(this, &m_lock, phr) {}

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
    // Declared before m_pin, so the lock exists when the pin, which keeps its address, is built.
    CCritSec m_lock;  // filter lock, shared with the pin; after the graph lock
    CRivalPin m_pin;
};

const AMOVIESETUP_MEDIATYPE kTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NetMuxStream},
                                        {&MEDIATYPE_Audio, &kRivalAudioSubtype}};
const AMOVIESETUP_PIN kPins[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", 2, kTypes}};
const AMOVIESETUP_FILTER kFilter = {&CLSID_VornMeritRival, u"VORN Merit Rival", kRivalMerit, 1, kPins};

__attribute__((constructor)) void ProcessAttach() {
    DllEntryPoint(reinterpret_cast<HINSTANCE>(VornModuleFromAddress(reinterpret_cast<const void*>(&ProcessAttach))),
                  DLL_PROCESS_ATTACH, nullptr);
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"VORN Merit Rival", &CLSID_VornMeritRival, CRivalFilter::CreateInstance, nullptr, &kFilter},
};
// Must equal the number of entries in g_Templates.
int g_cTemplates = 1;

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
