// The component entry points of the base classes. This file is the only one
// that refers to the component's g_Templates, so components and tests that do
// not use it need not define the table.
#include <new>

#include "platform/dshow/base/classfactory.h"
#include "platform/dshow/base/factorytemplate.h"

HINSTANCE g_hInst = nullptr;

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID /*pv*/) {
    switch (ulReason) {
        case DLL_PROCESS_ATTACH:
            g_hInst = hInstance;
            if (hInstance) DisableThreadLibraryCalls(hInstance);
            for (int i = 0; i < g_cTemplates; i++) {
                if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
            }
            break;
        case DLL_PROCESS_DETACH:
            for (int i = 0; i < g_cTemplates; i++) {
                if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
            }
            break;
        default:
            break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, LPVOID* pv) {
    CheckPointer(pv, E_POINTER);
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; i++) {
        const CFactoryTemplate* pT = &g_Templates[i];
        if (!pT->IsClassID(rClsID)) continue;
        CClassFactory* pFactory = new (std::nothrow) CClassFactory(pT);
        if (!pFactory) return E_OUTOFMEMORY;
        pFactory->AddRef();
        *pv = static_cast<IClassFactory*>(pFactory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow(void) {
    return (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0) ? S_FALSE : S_OK;
}
