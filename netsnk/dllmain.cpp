// The QVNetSnk component: its class table, DllMain and registration. The
// filter is registered at MERIT_DO_NOT_USE without pins, so graph building
// never picks it: a sending application adds it behind its multiplexer.
#include "filtercommon/filtermodule.h"
#include "netsnk/netsnk.h"
#include "streams.h"
#include "filtercommon/traceflags.h"
#include "filtercommon/typelibreg.h"

// Nothing is traced in the shipped component.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

const AMOVIESETUP_FILTER kNetSnkSetup = {&CLSID_QVNetSnk, u"VORN Network Sink (2.0)", MERIT_DO_NOT_USE, 0, nullptr};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"VORN Network Sink (2.0)", &CLSID_QVNetSnk, CNetSnk::CreateInstance, nullptr, &kNetSnkSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VORN_FILTER_DLLMAIN();

STDAPI DllRegisterServer() {
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    if (FAILED(hr)) return hr;
    hr = V_RegisterModuleTypeLibrary(g_hFilterModule);
    if (FAILED(hr)) return hr;
    return S_OK;
}

STDAPI DllUnregisterServer() {
    V_UnregisterTypeLibrary(&LIBID_QVNetSnkLib);
    return AMovieDllRegisterServer2(FALSE);
}
