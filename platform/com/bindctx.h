// Bind contexts: what one binding operation carries along (objects to keep
// alive until the bind ends, named parameters, bind options) and the running
// object table it looks in.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "objbase.h"
#include "annotatedmutex.h"

namespace vorn::com {

class BindCtx final : public IBindCtx {
public:
    BindCtx();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP RegisterObjectBound(IUnknown* punk) override;
    STDMETHODIMP RevokeObjectBound(IUnknown* punk) override;
    STDMETHODIMP ReleaseBoundObjects() override;
    STDMETHODIMP SetBindOptions(BIND_OPTS* pbindopts) override;
    STDMETHODIMP GetBindOptions(BIND_OPTS* pbindopts) override;
    STDMETHODIMP GetRunningObjectTable(IRunningObjectTable** pprot) override;
    STDMETHODIMP RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) override;
    STDMETHODIMP GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) override;
    STDMETHODIMP EnumObjectParam(IEnumString** ppenum) override;
    STDMETHODIMP RevokeObjectParam(LPOLESTR pszKey) override;

private:
    ~BindCtx();

    // Guards m_bound, m_params and m_options. A leaf lock: the objects held
    // are released outside it.
    vorn::Mutex m_lock;
    std::vector<IUnknown*> m_bound VORN_GUARDED_BY(m_lock);
    std::map<std::u16string, IUnknown*> m_params VORN_GUARDED_BY(m_lock);
    BIND_OPTS m_options VORN_GUARDED_BY(m_lock);
    LONG m_refs = 1;
};

}  // namespace vorn::com
