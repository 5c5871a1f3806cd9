/*
 * Presents one entry of a TypeLibrary's descriptor table through ITypeInfo, answering each query
 * from the entry's interface, enumeration or coclass description. An instance is identified by its
 * library and entry index. Link attaches the base type, and that chain drives inherited member
 * lookup, vtable offsets and implemented-type references. Reference counting goes to the owning
 * library, so every type info lives as long as its library. TYPEATTR, FUNCDESC and VARDESC are
 * allocated fresh on each call and freed by the matching Release method. Enumeration values use
 * member ids from kEnumMemberBase upward, and HREFTYPEs are entry indices, with kBuiltinHref set
 * for the builtin library.
 */
#include <new>

#include "platform/automation/typelibrary.h"
#include "objbase.h"

namespace vorn::automation {

namespace tl = vorn::typelib;

namespace {

// Returned by CreateInstance when the entry is not a coclass.
constexpr HRESULT kTypeWrongTypeKind = _HRESULT_TYPEDEF_(0x8002802A);  // TYPE_E_WRONGTYPEKIND

// One allocation per FUNCDESC, so that ReleaseFuncDesc frees it whole.
struct FuncDescBlock {
    FUNCDESC desc;
    ELEMDESC params[tl::kMaxParams];
    // Two per parameter, because an [out] array needs one TYPEDESC for the VT_PTR target and one
    // for the VT_SAFEARRAY element.
    TYPEDESC inner[2 * tl::kMaxParams];
};

// Keeps the constant's VARIANT in the same allocation, so that lpvarValue can point into it and
// one delete frees both.
struct VarDescBlock {
    VARDESC desc;
    VARIANT value;
};

// Fills td for a parameter of declared type vt; [out] parameters are a
// VT_PTR to it, arrays a VT_SAFEARRAY of their element type.
void DescribeType(TYPEDESC& td, VARTYPE vt, bool out, TYPEDESC*& spare) {
    // Each call uses at most two spare TYPEDESCs and advances the caller's pointer past them. For
    // example, an [out] VT_BSTR array becomes VT_PTR pointing to VT_SAFEARRAY, which points to
    // VT_BSTR, and uses two spares.
    TYPEDESC* value = &td;
    if (out) {
        td.vt = VT_PTR;
        td.lptdesc = spare++;
        value = td.lptdesc;
    }
    if (vt & VT_ARRAY) {
        value->vt = VT_SAFEARRAY;
        value->lptdesc = spare++;
        value->lptdesc->vt = static_cast<VARTYPE>(vt & ~VT_ARRAY);
    } else {
        value->vt = vt;
    }
}

}  // namespace

TypeInformation::TypeInformation(TypeLibrary* library, UINT index)
    : m_library(library), m_index(index), m_itf(library->Desc().types[index].itf) {}

// Called by the library after construction. VtableSlots, FindMember, FindMemberByName, GetFuncDesc
// and GetRefTypeOfImplType all read the base set here.
void TypeInformation::Link(const TypeInformation* base, HREFTYPE baseHref) {
    m_base = base;
    m_baseHref = baseHref;
}

const tl::TypeEntry& TypeInformation::Entry() const { return m_library->Desc().types[m_index]; }

const GUID& TypeInformation::Guid() const { return *tl::detail::EntryGuid(Entry()); }

const OLECHAR* TypeInformation::Name() const { return tl::detail::EntryName(Entry()); }

UINT TypeInformation::VtableSlots() const {
    // The builtin IUnknown and IDispatch have fixed slot counts.
    if (m_library == BuiltinLibrary()) {
        if (IsEqualIID(Guid(), IID_IUnknown)) return 3;
        if (IsEqualIID(Guid(), IID_IDispatch)) return 7;
    }
    // Every other interface adds its own members to its base's slots, recursively. For example, a
    // dual interface on IDispatch with two members has 7 + 2 = 9 slots.
    return (m_base ? m_base->VtableSlots() : 0) + (m_itf ? m_itf->cMembers : 0);
}

// Tries the invoke kinds in the order get, method, put, putref, and searches the whole base chain
// for each kind. So a property get in a base wins over a method with the same dispid in the
// derived type whenever both flags are asked for. The walk stops at the first type without an
// interface description.
const tl::MemberDesc* TypeInformation::FindMember(MEMBERID memid, WORD flags) const {
    static constexpr struct {
        WORD flag;
        INVOKEKIND kind;
    } kOrder[] = {
        {DISPATCH_PROPERTYGET, INVOKE_PROPERTYGET},
        {DISPATCH_METHOD, INVOKE_FUNC},
        {DISPATCH_PROPERTYPUT, INVOKE_PROPERTYPUT},
        {DISPATCH_PROPERTYPUTREF, INVOKE_PROPERTYPUTREF},
    };
    for (const auto& k : kOrder) {
        if (!(flags & k.flag)) continue;
        for (const TypeInformation* t = this; t && t->m_itf; t = t->m_base) {
            for (UINT i = 0; i < t->m_itf->cMembers; ++i) {
                const tl::MemberDesc& m = t->m_itf->members[i];
                if (m.dispid == memid && m.kind == k.kind) return &m;
            }
        }
    }
    return nullptr;
}

// Returns the first member with that name of any kind, searching the most derived type first.
// owner is set to the type that declares the member.
const tl::MemberDesc* TypeInformation::FindMemberByName(const OLECHAR* name, const TypeInformation** owner) const {
    for (const TypeInformation* t = this; t && t->m_itf; t = t->m_base) {
        for (UINT i = 0; i < t->m_itf->cMembers; ++i) {
            if (tl::detail::SameName(t->m_itf->members[i].name, name)) {
                *owner = t;
                return &t->m_itf->members[i];
            }
        }
    }
    return nullptr;
}

STDMETHODIMP TypeInformation::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
        *ppv = static_cast<ITypeInfo*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Both counts are the library's. Every ITypeInfo handed out keeps its whole library alive.
STDMETHODIMP_(ULONG) TypeInformation::AddRef() { return m_library->AddRef(); }

STDMETHODIMP_(ULONG) TypeInformation::Release() { return m_library->Release(); }

STDMETHODIMP TypeInformation::GetTypeAttr(TYPEATTR** ppTypeAttr) {
    if (!ppTypeAttr) return E_INVALIDARG;
    // The output is set even when the allocation fails, so callers then see null.
    auto* a = new (std::nothrow) TYPEATTR{};
    *ppTypeAttr = a;
    if (!a) return E_OUTOFMEMORY;
    const tl::TypeEntry& e = Entry();
    const tl::LibraryDesc& lib = m_library->Desc();
    a->guid = Guid();
    a->lcid = lib.lcid;
    a->memidConstructor = MEMBERID_NIL;
    a->memidDestructor = MEMBERID_NIL;
    a->typekind = e.kind;
    a->wMajorVerNum = lib.major;
    a->wMinorVerNum = lib.minor;
    a->tdescAlias.vt = VT_EMPTY;
    // Entries that are neither interfaces nor enumerations are read as coclasses.
    if (m_itf) {
        a->cbSizeInstance = sizeof(void*);
        a->cbAlignment = alignof(void*);
        a->cFuncs = static_cast<WORD>(m_itf->cMembers);
        a->cImplTypes = m_base ? 1 : 0;
        a->cbSizeVft = static_cast<WORD>(VtableSlots() * sizeof(void*));
        // A dual interface is also reported as oleautomation and dispatchable.
        if (m_itf->flags & tl::kDual) {
            a->wTypeFlags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
        }
        if (m_itf->flags & tl::kDispatchOnly) a->wTypeFlags |= TYPEFLAG_FDISPATCHABLE;
        if (m_itf->flags & tl::kOleAutomation) a->wTypeFlags |= TYPEFLAG_FOLEAUTOMATION;
        if (m_itf->flags & tl::kHidden) a->wTypeFlags |= TYPEFLAG_FHIDDEN;
    } else if (e.kind == TKIND_ENUM) {
        a->cbSizeInstance = sizeof(LONG);
        a->cbAlignment = alignof(LONG);
        a->cVars = static_cast<WORD>(e.enumeration->cValues);
    } else {
        a->cbSizeInstance = sizeof(void*);
        a->cbAlignment = alignof(void*);
        a->cImplTypes = static_cast<WORD>(e.coclass->cImpls);
        a->wTypeFlags = e.coclass->typeFlags;
    }
    return S_OK;
}

STDMETHODIMP_(void) TypeInformation::ReleaseTypeAttr(TYPEATTR* pTypeAttr) { delete pTypeAttr; }

STDMETHODIMP TypeInformation::GetTypeComp(ITypeComp** ppTComp) {
    if (ppTComp) *ppTComp = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP TypeInformation::GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) {
    if (!ppFuncDesc) return E_INVALIDARG;
    *ppFuncDesc = nullptr;
    if (!m_itf || index >= m_itf->cMembers) return TYPE_E_ELEMENTNOTFOUND;
    const tl::MemberDesc& m = m_itf->members[index];
    auto* block = new (std::nothrow) FuncDescBlock{};
    if (!block) return E_OUTOFMEMORY;
    FUNCDESC& fd = block->desc;
    fd.memid = m.dispid;
    // Only vtable interfaces get an oVft. It is the base's slot count plus the member index, times
    // the pointer size. For example, member 0 on IDispatch sits at 7 × 8 = 56 bytes on a 64-bit
    // build. Every member reports an HRESULT return type.
    fd.funckind = (m_itf->flags & tl::kDispatchOnly) ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    fd.invkind = m.kind;
    fd.callconv = CC_STDCALL;
    fd.cParams = static_cast<SHORT>(m.cParams);
    fd.lprgelemdescParam = m.cParams ? block->params : nullptr;
    if (!(m_itf->flags & tl::kDispatchOnly)) {
        fd.oVft = static_cast<SHORT>(((m_base ? m_base->VtableSlots() : 0) + index) * sizeof(void*));
    }
    fd.elemdescFunc.tdesc.vt = VT_HRESULT;
    TYPEDESC* spare = block->inner;
    for (USHORT i = 0; i < m.cParams; ++i) {
        const tl::ParamDesc& p = m.params[i];
        DescribeType(block->params[i].tdesc, p.vt, (p.flags & PARAMFLAG_FOUT) != 0, spare);
        block->params[i].paramdesc.wParamFlags = p.flags;
        // cParamsOpt counts every parameter flagged optional, wherever it sits in the list.
        if (p.flags & PARAMFLAG_FOPT) ++fd.cParamsOpt;
    }
    *ppFuncDesc = &block->desc;
    return S_OK;
}

STDMETHODIMP_(void) TypeInformation::ReleaseFuncDesc(FUNCDESC* pFuncDesc) {
    // desc is the first member of the standard-layout block.
    delete reinterpret_cast<FuncDescBlock*>(pFuncDesc);
}

STDMETHODIMP TypeInformation::GetVarDesc(UINT index, VARDESC** ppVarDesc) {
    if (!ppVarDesc) return E_INVALIDARG;
    *ppVarDesc = nullptr;
    const tl::TypeEntry& e = Entry();
    if (e.kind != TKIND_ENUM || index >= e.enumeration->cValues) return TYPE_E_ELEMENTNOTFOUND;
    auto* block = new (std::nothrow) VarDescBlock{};
    if (!block) return E_OUTOFMEMORY;
    block->value.vt = VT_I4;
    block->value.lVal = e.enumeration->values[index].value;
    // The same memid scheme is used by GetNames, GetIDsOfNames and DescribeMember, so the ids
    // returned here resolve there.
    block->desc.memid = kEnumMemberBase + static_cast<MEMBERID>(index);
    block->desc.lpvarValue = &block->value;
    block->desc.elemdescVar.tdesc.vt = VT_I4;
    block->desc.varkind = VAR_CONST;
    *ppVarDesc = &block->desc;
    return S_OK;
}

STDMETHODIMP_(void) TypeInformation::ReleaseVarDesc(VARDESC* pVarDesc) {
    delete reinterpret_cast<VarDescBlock*>(pVarDesc);
}

STDMETHODIMP TypeInformation::GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) {
    if (!rgBstrNames || !pcNames) return E_INVALIDARG;
    *pcNames = 0;
    const OLECHAR* names[1 + tl::kMaxParams] = {};
    UINT count = 0;
    const tl::TypeEntry& e = Entry();
    if (m_itf) {
        const tl::MemberDesc* m =
            FindMember(memid, DISPATCH_PROPERTYGET | DISPATCH_METHOD | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        names[count++] = m->name;
        // The value of a property put is the right-hand side of an
        // assignment and has no name of its own.
        USHORT named = m->cParams;
        if (m->kind == INVOKE_PROPERTYPUT || m->kind == INVOKE_PROPERTYPUTREF) --named;
        // Stops at the first unnamed parameter. The list is then clipped to cMaxNames.
        for (USHORT i = 0; i < named && m->params[i].name; ++i) names[count++] = m->params[i].name;
    } else if (e.kind == TKIND_ENUM && memid >= kEnumMemberBase &&
               static_cast<UINT>(memid - kEnumMemberBase) < e.enumeration->cValues) {
        names[count++] = e.enumeration->values[memid - kEnumMemberBase].name;
    } else {
        return TYPE_E_ELEMENTNOTFOUND;
    }
    if (count > cMaxNames) count = cMaxNames;
    for (UINT i = 0; i < count; ++i) {
        rgBstrNames[i] = SysAllocString(names[i]);
        if (!rgBstrNames[i]) {
            // On an allocation failure, the strings already made are freed and nulled, so the
            // caller owns nothing.
            for (UINT j = 0; j < i; ++j) {
                SysFreeString(rgBstrNames[j]);
                rgBstrNames[j] = nullptr;
            }
            return E_OUTOFMEMORY;
        }
    }
    *pcNames = count;
    return S_OK;
}

STDMETHODIMP TypeInformation::GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) {
    if (!pRefType) return E_INVALIDARG;
    const tl::TypeEntry& e = Entry();
    if (m_itf) {
        // Index 0 of a derived interface is its base, referenced through the href given to Link.
        if (index == 0 && m_base) {
            *pRefType = m_baseHref;
            return S_OK;
        }
        // -1 asks a dual interface for its vtable view, which here is the
        // same type.
        if (index == static_cast<UINT>(-1) && (m_itf->flags & tl::kDual)) {
            *pRefType = m_index;
            return S_OK;
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }
    // An interface of a coclass is looked up in its own library first, then in the builtin one.
    // The builtin index is tagged with kBuiltinHref so that GetRefTypeInfo knows which library to
    // read.
    if (e.kind == TKIND_COCLASS && index < e.coclass->cImpls) {
        const IID& iid = e.coclass->impls[index].iid;
        if (TypeInformation* t = m_library->Find(iid)) {
            *pRefType = t->Index();
            return S_OK;
        }
        if (TypeInformation* t = BuiltinLibrary()->Find(iid)) {
            *pRefType = kBuiltinHref | t->Index();
            return S_OK;
        }
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeInformation::GetImplTypeFlags(UINT index, INT* pImplTypeFlags) {
    if (!pImplTypeFlags) return E_INVALIDARG;
    const tl::TypeEntry& e = Entry();
    if (m_itf && index == 0 && m_base) {
        *pImplTypeFlags = 0;
        return S_OK;
    }
    if (e.kind == TKIND_COCLASS && index < e.coclass->cImpls) {
        *pImplTypeFlags = e.coclass->impls[index].flags;
        return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeInformation::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) {
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    // The tag bit picks the library, and the remaining bits are the entry index, which is checked
    // against that library's count.
    TypeLibrary* lib = (hRefType & kBuiltinHref) ? BuiltinLibrary() : m_library;
    const UINT index = hRefType & ~kBuiltinHref;
    if (index >= lib->Count()) return TYPE_E_ELEMENTNOTFOUND;
    *ppTInfo = lib->At(index);
    (*ppTInfo)->AddRef();
    return S_OK;
}

STDMETHODIMP TypeInformation::GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) {
    // Zero names succeed before the pointers are checked. Otherwise every output id starts as
    // DISPID_UNKNOWN, so unresolved names stay marked.
    if (cNames == 0) return S_OK;
    if (!rgszNames || !pMemId) return E_INVALIDARG;
    for (UINT i = 0; i < cNames; ++i) pMemId[i] = DISPID_UNKNOWN;

    const tl::TypeEntry& e = Entry();
    if (e.kind == TKIND_ENUM) {
        for (UINT v = 0; v < e.enumeration->cValues; ++v) {
            if (tl::detail::SameName(e.enumeration->values[v].name, rgszNames[0])) {
                pMemId[0] = kEnumMemberBase + static_cast<MEMBERID>(v);
                // An enumeration has no parameters, so any extra names fail, although the first id
                // is filled in.
                return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }

    const TypeInformation* owner = nullptr;
    const tl::MemberDesc* m = FindMemberByName(rgszNames[0], &owner);
    if (!m) return DISP_E_UNKNOWNNAME;
    pMemId[0] = m->dispid;

    // The other names are parameters, whose DISPIDs are their positions; a
    // property's get and put may name them differently, so both are asked.
    HRESULT hr = S_OK;
    // Only members of the declaring type that share the member's dispid are searched, of any
    // invoke kind. For example, {"Item", "index"}, where Item's get has "index" as parameter 0,
    // gives the member's dispid and 0. One unknown name fails the call but leaves the other ids
    // resolved.
    for (UINT n = 1; n < cNames; ++n) {
        for (UINT i = 0; i < owner->m_itf->cMembers && pMemId[n] == DISPID_UNKNOWN; ++i) {
            const tl::MemberDesc& f = owner->m_itf->members[i];
            if (f.dispid != m->dispid) continue;
            for (USHORT p = 0; p < f.cParams; ++p) {
                if (tl::detail::SameName(f.params[p].name, rgszNames[n])) {
                    pMemId[n] = p;
                    break;
                }
            }
        }
        if (pMemId[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT TypeInformation::DescribeMember(MEMBERID memid, const OLECHAR** name, const OLECHAR** doc) const {
    const tl::TypeEntry& e = Entry();
    // MEMBERID_NIL describes the type itself. Its doc string comes from whichever of the
    // interface, enumeration or coclass description the entry holds.
    if (memid == MEMBERID_NIL) {
        *name = Name();
        *doc = m_itf ? m_itf->doc : e.kind == TKIND_ENUM ? e.enumeration->doc : e.coclass->doc;
        return S_OK;
    }
    if (m_itf) {
        const tl::MemberDesc* m =
            FindMember(memid, DISPATCH_PROPERTYGET | DISPATCH_METHOD | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
        if (!m) return TYPE_E_ELEMENTNOTFOUND;
        *name = m->name;
        *doc = m->doc;
        return S_OK;
    }
    if (e.kind == TKIND_ENUM && memid >= kEnumMemberBase &&
        static_cast<UINT>(memid - kEnumMemberBase) < e.enumeration->cValues) {
        *name = e.enumeration->values[memid - kEnumMemberBase].name;
        *doc = nullptr;
        return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
}

STDMETHODIMP TypeInformation::GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                                               DWORD* pdwHelpContext, BSTR* pBstrHelpFile) {
    const OLECHAR* name = nullptr;
    const OLECHAR* doc = nullptr;
    if (HRESULT hr = DescribeMember(memid, &name, &doc); FAILED(hr)) return hr;
    // There is no help context or help file. Those outputs are cleared, and only the name and doc
    // string are copied out.
    if (pdwHelpContext) *pdwHelpContext = 0;
    if (pBstrHelpFile) *pBstrHelpFile = nullptr;
    return CopyNames(name, doc, pBstrName, pBstrDocString);
}

STDMETHODIMP TypeInformation::GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName, WORD* pwOrdinal) {
    if (pBstrDllName) *pBstrDllName = nullptr;
    if (pBstrName) *pBstrName = nullptr;
    if (pwOrdinal) *pwOrdinal = 0;
    // Not supported. The outputs are still cleared, so callers never read stale values.
    return E_NOTIMPL;
}

STDMETHODIMP TypeInformation::AddressOfMember(MEMBERID, INVOKEKIND, PVOID* ppv) {
    if (ppv) *ppv = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP TypeInformation::CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) {
    if (!ppvObj) return E_INVALIDARG;
    *ppvObj = nullptr;
    const tl::TypeEntry& e = Entry();
    if (e.kind != TKIND_COCLASS) return kTypeWrongTypeKind;
    // Only coclasses can be instantiated, and only in process, through the coclass's clsid.
    return CoCreateInstance(e.coclass->clsid, pUnkOuter, CLSCTX_INPROC_SERVER, riid, ppvObj);
}

STDMETHODIMP TypeInformation::GetMops(MEMBERID, BSTR* pBstrMops) {
    if (!pBstrMops) return E_INVALIDARG;
    *pBstrMops = nullptr;
    // Reports no mops, with a null string and success.
    return S_OK;
}

STDMETHODIMP TypeInformation::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) {
    if (!ppTLib) return E_INVALIDARG;
    *ppTLib = m_library;
    // The caller owns the reference added here, and pIndex receives this entry's position in the
    // library.
    m_library->AddRef();
    if (pIndex) *pIndex = m_index;
    return S_OK;
}

}  // namespace vorn::automation
