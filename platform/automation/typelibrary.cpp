#include "platform/automation/typelibrary.h"

#include <cstring>
#include <new>

namespace vorn::automation {

namespace tl = vorn::typelib;

HRESULT CopyNames(const OLECHAR* name, const OLECHAR* doc, BSTR* pName, BSTR* pDoc) {
    BSTR n = nullptr;
    BSTR d = nullptr;
    if (pName && name && !(n = SysAllocString(name))) return E_OUTOFMEMORY;
    if (pDoc && doc && !(d = SysAllocString(doc))) {
        SysFreeString(n);
        return E_OUTOFMEMORY;
    }
    if (pName) *pName = n;
    if (pDoc) *pDoc = d;
    return S_OK;
}

TypeLibrary::TypeLibrary(const tl::LibraryDesc* desc, TypeLibrary* builtin) : m_desc(desc), m_builtin(builtin) {}

TypeLibrary* TypeLibrary::Create(const tl::LibraryDesc* desc, TypeLibrary* builtin) {
    auto* lib = new (std::nothrow) TypeLibrary(desc, builtin);
    if (!lib) return nullptr;
    try {
        lib->m_types.reserve(desc->cTypes);
        for (UINT i = 0; i < desc->cTypes; ++i) lib->m_types.push_back(std::make_unique<TypeInformation>(lib, i));
    } catch (const std::bad_alloc&) {
        delete lib;
        return nullptr;
    }
    // CheckLibrary has made sure that every base exists here or among the
    // built-in interfaces.
    for (auto& t : lib->m_types) {
        if (!t->IsInterface()) continue;
        const IID& base = t->Entry().itf->base;
        if (IsEqualGUID(base, GUID_NULL)) continue;
        if (TypeInformation* b = lib->Find(base); b && b->IsInterface()) {
            t->Link(b, b->Index());
        } else if (TypeInformation* bb = builtin ? builtin->Find(base) : nullptr) {
            t->Link(bb, kBuiltinHref | bb->Index());
        }
    }
    return lib;
}

TypeInformation* TypeLibrary::Find(const GUID& guid) const {
    for (const auto& t : m_types) {
        if (IsEqualGUID(t->Guid(), guid) && !IsEqualGUID(guid, GUID_NULL)) return t.get();
    }
    return nullptr;
}

STDMETHODIMP TypeLibrary::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeLib)) {
        *ppv = static_cast<ITypeLib*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) TypeLibrary::AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

STDMETHODIMP_(ULONG) TypeLibrary::Release() {
    ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

STDMETHODIMP_(UINT) TypeLibrary::GetTypeInfoCount() { return Count(); }

STDMETHODIMP TypeLibrary::GetTypeInfo(UINT index, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (index >= Count()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = At(index);
    AddRef();
    return S_OK;
}

STDMETHODIMP TypeLibrary::GetTypeInfoType(UINT index, TYPEKIND* pTKind) {
    if (!pTKind) return E_INVALIDARG;
    if (index >= Count()) return TYPE_E_ELEMENTNOTFOUND;
    *pTKind = At(index)->Entry().kind;
    return S_OK;
}

STDMETHODIMP TypeLibrary::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) {
    if (!ppTinfo) return E_INVALIDARG;
    *ppTinfo = Find(guid);
    if (!*ppTinfo) return TYPE_E_ELEMENTNOTFOUND;
    AddRef();
    return S_OK;
}

STDMETHODIMP TypeLibrary::GetLibAttr(TLIBATTR** ppTLibAttr) {
    if (!ppTLibAttr) return E_INVALIDARG;
    auto* attr = new (std::nothrow) TLIBATTR{};
    *ppTLibAttr = attr;
    if (!attr) return E_OUTOFMEMORY;
    attr->guid = m_desc->libid;
    attr->lcid = m_desc->lcid;
    // The registry keys are written under win32, the only kind our callers
    // name when they unregister.
    attr->syskind = SYS_WIN32;
    attr->wMajorVerNum = m_desc->major;
    attr->wMinorVerNum = m_desc->minor;
    attr->wLibFlags = m_desc->libFlags;
    return S_OK;
}

STDMETHODIMP_(void) TypeLibrary::ReleaseTLibAttr(TLIBATTR* pTLibAttr) { delete pTLibAttr; }

STDMETHODIMP TypeLibrary::GetTypeComp(ITypeComp** ppTComp) {
    if (ppTComp) *ppTComp = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP TypeLibrary::GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                           BSTR* pBstrHelpFile) {
    const OLECHAR* name;
    const OLECHAR* doc;
    if (index == -1) {
        name = m_desc->name;
        doc = m_desc->doc;
    } else if (index >= 0 && static_cast<UINT>(index) < Count()) {
        return At(static_cast<UINT>(index))
            ->GetDocumentation(MEMBERID_NIL, pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return CopyNames(name, doc, pBstrName, pBstrDocString);
}

namespace {

// Calls found(type, memid, spelling) for every type and member named like
// name, in table order, until it returns false.
template <class F>
void ForEachName(const TypeLibrary& lib, const OLECHAR* name, F found) {
    for (UINT i = 0; i < lib.Count(); ++i) {
        TypeInformation* t = lib.At(i);
        if (tl::detail::SameName(t->Name(), name) && !found(t, MEMBERID_NIL, t->Name())) return;
        const tl::TypeEntry& e = t->Entry();
        if (t->IsInterface()) {
            for (UINT m = 0; m < e.itf->cMembers; ++m) {
                const tl::MemberDesc& md = e.itf->members[m];
                bool earlier = false;
                for (UINT k = 0; k < m && !earlier; ++k) earlier = e.itf->members[k].dispid == md.dispid;
                if (!earlier && tl::detail::SameName(md.name, name) && !found(t, md.dispid, md.name)) return;
            }
        } else if (e.kind == TKIND_ENUM) {
            for (UINT v = 0; v < e.enumeration->cValues; ++v) {
                const OLECHAR* vn = e.enumeration->values[v].name;
                if (tl::detail::SameName(vn, name) && !found(t, kEnumMemberBase + static_cast<MEMBERID>(v), vn)) {
                    return;
                }
            }
        }
    }
}

// Case-insensitive equality keeps the length, so the stored spelling fits.
void CopySpelling(OLECHAR* buf, const OLECHAR* spelling) {
    std::memcpy(buf, spelling, std::char_traits<OLECHAR>::length(spelling) * sizeof(OLECHAR));
}

}  // namespace

STDMETHODIMP TypeLibrary::IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) {
    if (!szNameBuf || !pfName) return E_INVALIDARG;
    *pfName = FALSE;
    ForEachName(*this, szNameBuf, [&](TypeInformation*, MEMBERID, const OLECHAR* spelling) {
        CopySpelling(szNameBuf, spelling);
        *pfName = TRUE;
        return false;
    });
    return S_OK;
}

STDMETHODIMP TypeLibrary::FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId, USHORT* pcFound) {
    if (!szNameBuf || !ppTInfo || !rgMemId || !pcFound) return E_INVALIDARG;
    const USHORT capacity = *pcFound;
    USHORT n = 0;
    if (capacity > 0) {
        ForEachName(*this, szNameBuf, [&](TypeInformation* t, MEMBERID memid, const OLECHAR* spelling) {
            if (n == 0) CopySpelling(szNameBuf, spelling);
            ppTInfo[n] = t;
            t->AddRef();
            rgMemId[n] = memid;
            return ++n < capacity;
        });
    }
    *pcFound = n;
    return S_OK;
}

// ---------------------------------------------------------------------------
// The built-in library. IUnknown and IDispatch describe no members here; their
// vtable sizes are known to TypeInformation::VtableSlots.

namespace {

DEFINE_GUID(LIBID_stdole, 0x00020430, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

constexpr tl::InterfaceDesc kIUnknown{IID_IUnknown, GUID_NULL, u"IUnknown", nullptr, tl::kHidden, nullptr, 0, nullptr};
constexpr tl::InterfaceDesc kIDispatch{
    IID_IDispatch, IID_IUnknown, u"IDispatch", nullptr, tl::kOleAutomation, nullptr, 0, nullptr};
constexpr tl::TypeEntry kStdoleTypes[] = {
    {TKIND_INTERFACE, &kIUnknown, nullptr, nullptr},
    {TKIND_INTERFACE, &kIDispatch, nullptr, nullptr},
};
constexpr tl::LibraryDesc kStdole{tl::kFormatVersion, sizeof(tl::LibraryDesc), LIBID_stdole, 2, 0, 0, 0,
                                  u"stdole",          u"OLE Automation",       kStdoleTypes, 2};
static_assert(tl::CheckLibrary(kStdole) == tl::Defect::None);

}  // namespace

TypeLibrary* BuiltinLibrary() {
    static TypeLibrary* const builtin = TypeLibrary::Create(&kStdole, nullptr);
    return builtin;
}

}  // namespace vorn::automation
