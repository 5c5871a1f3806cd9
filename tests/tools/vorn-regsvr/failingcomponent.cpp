// A component whose registration fails, as one whose class cannot be
// written would.
#include "objbase.h"

STDAPI DllGetClassObject(REFCLSID, REFIID, LPVOID* ppv) {
    if (ppv) *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow(void) { return S_OK; }

STDAPI DllRegisterServer(void) { return SELFREG_E_CLASS; }

STDAPI DllUnregisterServer(void) { return S_OK; }
