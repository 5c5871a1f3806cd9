#include "platform/com/bindctx.h"

#include <algorithm>
#include <new>

#include "kernel.h"
#include "annotatedmutex.h"

namespace vorn::com {

BindCtx::BindCtx() : m_options{sizeof(BIND_OPTS), 0, STGM_READWRITE, 0} {}

BindCtx::~BindCtx() {
    for (IUnknown* object : m_bound) object->Release();
    for (auto& param : m_params) param.second->Release();
}

STDMETHODIMP BindCtx::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IBindCtx) {
        *ppv = static_cast<IBindCtx*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) BindCtx::AddRef() { return ULONG(InterlockedIncrement(&m_refs)); }

STDMETHODIMP_(ULONG) BindCtx::Release() {
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) delete this;
    return ULONG(refs);
}

STDMETHODIMP BindCtx::RegisterObjectBound(IUnknown* punk) {
    if (!punk) return E_INVALIDARG;
    punk->AddRef();
    vorn::MutexLock lock(m_lock);
    m_bound.push_back(punk);
    return S_OK;
}

STDMETHODIMP BindCtx::RevokeObjectBound(IUnknown* punk) {
    if (!punk) return E_INVALIDARG;
    {
        vorn::MutexLock lock(m_lock);
        auto it = std::find(m_bound.begin(), m_bound.end(), punk);
        if (it == m_bound.end()) return MK_E_NOTBOUND;
        m_bound.erase(it);
    }
    punk->Release();
    return S_OK;
}

STDMETHODIMP BindCtx::ReleaseBoundObjects() {
    std::vector<IUnknown*> bound;
    {
        vorn::MutexLock lock(m_lock);
        bound.swap(m_bound);
    }
    for (IUnknown* object : bound) object->Release();
    return S_OK;
}

STDMETHODIMP BindCtx::SetBindOptions(BIND_OPTS* pbindopts) {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    vorn::MutexLock lock(m_lock);
    m_options = *pbindopts;
    m_options.cbStruct = sizeof(BIND_OPTS);
    return S_OK;
}

STDMETHODIMP BindCtx::GetBindOptions(BIND_OPTS* pbindopts) {
    if (!pbindopts || pbindopts->cbStruct < sizeof(BIND_OPTS)) return E_INVALIDARG;
    vorn::MutexLock lock(m_lock);
    *pbindopts = m_options;
    return S_OK;
}

STDMETHODIMP BindCtx::GetRunningObjectTable(IRunningObjectTable** pprot) { return ::GetRunningObjectTable(0, pprot); }

STDMETHODIMP BindCtx::RegisterObjectParam(LPOLESTR pszKey, IUnknown* punk) {
    if (!pszKey || !punk) return E_INVALIDARG;
    punk->AddRef();
    IUnknown* previous = nullptr;
    {
        vorn::MutexLock lock(m_lock);
        IUnknown*& slot = m_params[std::u16string(pszKey)];
        previous = slot;
        slot = punk;
    }
    if (previous) previous->Release();
    return S_OK;
}

STDMETHODIMP BindCtx::GetObjectParam(LPOLESTR pszKey, IUnknown** ppunk) {
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    if (!pszKey) return E_INVALIDARG;
    vorn::MutexLock lock(m_lock);
    auto it = m_params.find(std::u16string(pszKey));
    if (it == m_params.end()) return E_FAIL;
    it->second->AddRef();
    *ppunk = it->second;
    return S_OK;
}

STDMETHODIMP BindCtx::EnumObjectParam(IEnumString** ppenum) {
    if (ppenum) *ppenum = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP BindCtx::RevokeObjectParam(LPOLESTR pszKey) {
    if (!pszKey) return E_INVALIDARG;
    IUnknown* previous = nullptr;
    {
        vorn::MutexLock lock(m_lock);
        auto it = m_params.find(std::u16string(pszKey));
        if (it == m_params.end()) return S_FALSE;
        previous = it->second;
        m_params.erase(it);
    }
    previous->Release();
    return S_OK;
}

}  // namespace vorn::com

VORNAPI HRESULT CreateBindCtx(DWORD reserved, LPBC* ppbc) {
    if (!ppbc) return E_INVALIDARG;
    *ppbc = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    auto* bc = new (std::nothrow) vorn::com::BindCtx();
    if (!bc) return E_OUTOFMEMORY;
    *ppbc = bc;
    return S_OK;
}
