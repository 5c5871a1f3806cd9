// The QVNetMux component: its class table, DllMain and registration. The
// filter is registered at MERIT_DO_NOT_USE without pins, so graph building
// never picks it: a sending application adds it to its graph itself.
#include "filtercommon/filtermodule.h"
#include "netmux/netmux.h"
#include "streams.h"
#include "filtercommon/traceflags.h"
#include "filtercommon/typelibreg.h"

// Nothing is traced in the shipped component.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

const AMOVIESETUP_FILTER kNetMuxSetup = {&CLSID_QVNetMux, u"VORN Network Multiplexer (2.0)", MERIT_DO_NOT_USE, 0,
                                         nullptr};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"VORN Network Multiplexer (2.0)", &CLSID_QVNetMux, CNetMux::CreateInstance, nullptr, &kNetMuxSetup},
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
    AMovieDllRegisterServer2(FALSE);
    V_UnregisterTypeLibrary(&LIBID_QVNetMuxLib);
    return S_OK;
}
