// The objects behind ITypeLib and ITypeInfo: a view over a descriptor table
// that a component compiled in (typelib.h). Tables are immutable, so after
// construction both objects are read-only and need no lock; only reference
// counts change.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "oleauto.h"
#include "typelib.h"

namespace vorn::automation {

class TypeLibrary;

// A reference to a type of another library (only the built-in one) carries
// this bit; the rest of an HREFTYPE is the index of the type in its library.
inline constexpr HREFTYPE kBuiltinHref = 0x80000000u;

// Members of enumerations get MEMBERIDs from this base upwards.
inline constexpr MEMBERID kEnumMemberBase = 0x40000000;

class TypeInformation final : public ITypeInfo {
public:
    TypeInformation(TypeLibrary* library, UINT index);

    // IUnknown: the references are the library's, which owns every type.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetTypeAttr(TYPEATTR** ppTypeAttr) override;
    STDMETHODIMP GetTypeComp(ITypeComp** ppTComp) override;
    STDMETHODIMP GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override;
    STDMETHODIMP GetVarDesc(UINT index, VARDESC** ppVarDesc) override;
    STDMETHODIMP GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override;
    STDMETHODIMP GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override;
    STDMETHODIMP GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override;
    STDMETHODIMP GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override;
    STDMETHODIMP Invoke(PVOID pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
                        EXCEPINFO* pExcepInfo, UINT* puArgErr) override;
    STDMETHODIMP GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                  BSTR* pBstrHelpFile) override;
    STDMETHODIMP GetDllEntry(MEMBERID memid, INVOKEKIND invKind, BSTR* pBstrDllName, BSTR* pBstrName,
                             WORD* pwOrdinal) override;
    STDMETHODIMP GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;
    STDMETHODIMP AddressOfMember(MEMBERID memid, INVOKEKIND invKind, PVOID* ppv) override;
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, PVOID* ppvObj) override;
    STDMETHODIMP GetMops(MEMBERID memid, BSTR* pBstrMops) override;
    STDMETHODIMP GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;
    STDMETHODIMP_(void) ReleaseTypeAttr(TYPEATTR* pTypeAttr) override;
    STDMETHODIMP_(void) ReleaseFuncDesc(FUNCDESC* pFuncDesc) override;
    STDMETHODIMP_(void) ReleaseVarDesc(VARDESC* pVarDesc) override;

    // Resolves the base interface; called once by the library after every
    // type of it exists.
    void Link(const TypeInformation* base, HREFTYPE baseHref);

    const typelib::TypeEntry& Entry() const;
    const GUID& Guid() const;
    const OLECHAR* Name() const;
    bool IsInterface() const { return m_itf != nullptr; }
    TypeLibrary* Library() const { return m_library; }
    UINT Index() const { return m_index; }

    // The member with this MEMBERID whose kind the flags allow, searched here
    // and along the base chain. A DISPATCH_PROPERTYGET prefers a property
    // get, then a method; DISPATCH_PROPERTYPUT never takes a put-by-ref.
    const typelib::MemberDesc* FindMember(MEMBERID memid, WORD flags) const;
    // The first member with this name, case-insensitively, along the chain.
    const typelib::MemberDesc* FindMemberByName(const OLECHAR* name, const TypeInformation** owner) const;

private:
    // Slots of the vtable up to and including this interface's own methods.
    UINT VtableSlots() const;
    HRESULT DescribeMember(MEMBERID memid, const OLECHAR** name, const OLECHAR** doc) const;

    TypeLibrary* m_library;
    UINT m_index;
    const typelib::InterfaceDesc* m_itf;  // null for enumerations and coclasses
    const TypeInformation* m_base = nullptr;
    HREFTYPE m_baseHref = 0;
};

class TypeLibrary final : public ITypeLib {
public:
    // A library over a table that typelib::CheckLibrary accepted; bases named
    // IID_IDispatch or IID_IUnknown that the table lacks come from builtin
    // (null when building the built-in library itself). One reference.
    static TypeLibrary* Create(const typelib::LibraryDesc* desc, TypeLibrary* builtin);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP_(UINT) GetTypeInfoCount() override;
    STDMETHODIMP GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetTypeInfoType(UINT index, TYPEKIND* pTKind) override;
    STDMETHODIMP GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override;
    STDMETHODIMP GetLibAttr(TLIBATTR** ppTLibAttr) override;
    STDMETHODIMP GetTypeComp(ITypeComp** ppTComp) override;
    STDMETHODIMP GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString, DWORD* pdwHelpContext,
                                  BSTR* pBstrHelpFile) override;
    STDMETHODIMP IsName(LPOLESTR szNameBuf, ULONG lHashVal, BOOL* pfName) override;
    STDMETHODIMP FindName(LPOLESTR szNameBuf, ULONG lHashVal, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                          USHORT* pcFound) override;
    STDMETHODIMP_(void) ReleaseTLibAttr(TLIBATTR* pTLibAttr) override;

    const typelib::LibraryDesc& Desc() const { return *m_desc; }
    TypeInformation* At(UINT index) const { return m_types[index].get(); }
    UINT Count() const { return static_cast<UINT>(m_types.size()); }
    TypeInformation* Find(const GUID& guid) const;
    TypeLibrary* Builtin() const { return m_builtin; }

private:
    TypeLibrary(const typelib::LibraryDesc* desc, TypeLibrary* builtin);
    ~TypeLibrary() = default;

    std::atomic<ULONG> m_refs{1};
    const typelib::LibraryDesc* m_desc;
    TypeLibrary* m_builtin;  // immortal, so not counted
    std::vector<std::unique_ptr<TypeInformation>> m_types;
};

// The library of IUnknown and IDispatch (stdole), where every chain of
// interfaces ends. Never freed.
TypeLibrary* BuiltinLibrary();

// Fresh BSTR copies for the out-parameters that are not null; all or none.
HRESULT CopyNames(const OLECHAR* name, const OLECHAR* doc, BSTR* pName, BSTR* pDoc);

}  // namespace vorn::automation
