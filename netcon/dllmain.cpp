// The QVNetCon component: its module, object map, DllMain and registration.
// The object map holds the two creatable classes; connections and
// connection points are made only inside the component.
#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "filtercommon/dllmaincaller.h"
#include "netcon/qvnetprotocolmanager.h"
#include "netcon/qvtcpipprotocol.h"
#include "filtercommon/traceflags.h"

// Nothing is traced in the shipped component.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

// Made before DllMain attaches (priority 102) and destroyed after it detaches:
// DllMain initialises and terminates it.
static CComModule s_Module __attribute__((init_priority(101)));

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_QVNetProtocolManager, CQVNetProtocolManager)
OBJECT_ENTRY(CLSID_QVTcpipProtocol, CQVTcpipProtocol)
END_OBJECT_MAP()

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        s_Module.Init(ObjectMap, hInstance, &LIBID_NETCONLib);
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        s_Module.Term();
    }
    return TRUE;
}
VORN_DLLMAIN_CALLER(DllMain);

STDAPI DllCanUnloadNow(void) { return s_Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return s_Module.GetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer(void) {
    HRESULT hr = s_Module.RegisterServer(TRUE);
    if (FAILED(hr)) return hr;
    CComPtr<IQVNetProtocolManager> pManager;
    hr = CoCreateInstance(CLSID_QVNetProtocolManager, NULL, CLSCTX_ALL, IID_PPV_ARGS(&pManager));
    if (FAILED(hr)) return hr;
    WCHAR szScheme[] = u"qvtcpip";
    hr = pManager->RegisterProtocol(szScheme, CLSID_QVTcpipProtocol);
    return FAILED(hr) ? hr : S_OK;
}

// The protocol table stays: the manager's class key is never removed, and its
// table only when it holds no rows.
STDAPI DllUnregisterServer(void) { return s_Module.UnregisterServer(TRUE); }
