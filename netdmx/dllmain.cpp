// The QVNetDmx component: its class table, DllMain and registration. The
// demultiplexer is registered at MERIT_NORMAL + 1 with its input type, so
// graph building places it behind any source of the stream type; the stored
// stream file type leads the platform's file source to that type.
#include "filtercommon/filtermodule.h"
#include "netdmx/netdmx.h"
#include "netdmx/netdmxsecuritymgr.h"
#include "netdmx/streamfiletype.h"
#include "streams.h"
#include "filtercommon/traceflags.h"
#include "filtercommon/typelibreg.h"

// Nothing is traced in the shipped component.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {
    {&MEDIATYPE_Stream, &MEDIASUBTYPE_NetMuxStream},
};

const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, u"", 1, kInputTypes},
    {u"Output", FALSE, TRUE, FALSE, TRUE, &CLSID_NULL, u"", 0, nullptr},
};

const AMOVIESETUP_FILTER kNetDmxSetup = {&CLSID_QVNetDmx, u"VORN Network Demultiplexer (2.0)", MERIT_NORMAL + 1, 2,
                                         kPins};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {u"VORN Network Demultiplexer (2.0)", &CLSID_QVNetDmx, CNetDmx::CreateInstance, nullptr, &kNetDmxSetup},
    {u"VORN Network Demultiplexer Security Manager", &CLSID_QVNetDmxSecurityMgr, CNetDmxSecurityMgr::CreateInstance,
     nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VORN_FILTER_DLLMAIN();

STDAPI DllRegisterServer() {
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    if (FAILED(hr)) return hr;
    hr = V_RegisterModuleTypeLibrary(g_hFilterModule);
    if (FAILED(hr)) return hr;
    hr = RegisterStreamFileType();
    if (FAILED(hr)) return hr;
    return S_OK;
}

STDAPI DllUnregisterServer() {
    UnregisterStreamFileType();
    AMovieDllRegisterServer2(FALSE);
    V_UnregisterTypeLibrary(&LIBID_QVNetDmxLib);
    return S_OK;
}
