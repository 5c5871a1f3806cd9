// The class table of a component built on the base classes. The component
// defines g_Templates (one entry per creatable class) and g_cTemplates; the
// base classes' DllGetClassObject hands out a class factory for an entry,
// DllCanUnloadNow answers from the live object and lock counts, and
// AMovieDllRegisterServer2 registers the entries.
#pragma once

#include "platform/dshow/base/dllsetup.h"
#include "platform/dshow/base/unknown.h"

typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called with TRUE when the component is loaded (DllEntryPoint, process
// attach) and with FALSE when it is unloaded.
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const {
        CheckPointer(phr, nullptr);
        return m_lpfnNew(pUnk, phr);
    }
};

extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The component's module handle, stored by DllEntryPoint.
extern HINSTANCE g_hInst;

// What a component's DllMain forwards to: on process attach it records the
// module handle and runs the templates' init routines with TRUE, on detach
// with FALSE. Returns TRUE.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

// A class factory for the template whose class is rClsID
// (CLASS_E_CLASSNOTAVAILABLE for none); only IUnknown and IClassFactory.
STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, LPVOID* pv);
// S_OK when no object of this component is alive and no factory is locked.
STDAPI DllCanUnloadNow(void);
