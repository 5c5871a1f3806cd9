// CClassFactory: the IClassFactory that DllGetClassObject hands out for one
// factory template. It counts as a live object of the component, and
// LockServer keeps the component loaded.
#pragma once

#include "platform/dshow/base/factorytemplate.h"

class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Aggregation asks for IUnknown only (E_NOINTERFACE otherwise). An
    // object whose creation reports a failure is deleted and the failure
    // returned; a NULL object with no failure is E_OUTOFMEMORY.
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;

    static BOOL IsLocked() { return m_cLocked > 0; }

private:
    volatile LONG m_cRef;
    const CFactoryTemplate* const m_pTemplate;
    static LONG m_cLocked;
};
