// CDeviceMoniker: the moniker of one entry of a filter category,
// "@device:sw:{category}\instance". BindToStorage gives the entry's property
// bag; BindToObject creates the object that the entry's "CLSID" names and,
// when it persists through a property bag, loads it from the entry.
//
// Created through its class (CLSID_CDeviceMoniker, ProgID "device") a moniker
// names nothing yet; it serves IParseDisplayName, which is how a "@device:"
// display name turns into a moniker. A moniker never changes after it is
// made, so it needs no lock.
//
// The moniker is not composite and not persisted: the IMoniker and
// IPersistStream methods that need either return E_NOTIMPL.
#pragma once

#include <string>

#include "platform/dshow/base/unknown.h"

class CDeviceMoniker : public CUnknown, public IMoniker, public IParseDisplayName {
public:
    CDeviceMoniker(LPUNKNOWN pUnk, bool bNamed, REFCLSID category, const std::u16string& instance);

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    // A moniker for an entry, with one reference.
    static HRESULT Create(REFCLSID category, const std::u16string& instance, IMoniker** ppMoniker);
    // "@device:sw:{category}\instance" (the prefix in any case); MK_E_SYNTAX
    // for anything else, including an empty instance or one that holds a
    // backslash (it could not be a registry key name).
    static HRESULT ParseName(const std::u16string& name, CLSID* category, std::u16string* instance);
    static std::u16string DisplayName(REFCLSID category, const std::u16string& instance);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist, IPersistStream
    STDMETHODIMP GetClassID(CLSID* pClassID) override;
    STDMETHODIMP IsDirty() override;
    STDMETHODIMP Load(IStream* pStm) override;
    STDMETHODIMP Save(IStream* pStm, BOOL fClearDirty) override;
    STDMETHODIMP GetSizeMax(ULARGE_INTEGER* pcbSize) override;

    // IMoniker
    STDMETHODIMP BindToObject(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riidResult, void** ppvResult) override;
    // IID_IPropertyBag only; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when
    // the entry is not (or no longer) registered.
    STDMETHODIMP BindToStorage(IBindCtx* pbc, IMoniker* pmkToLeft, REFIID riid, void** ppvObj) override;
    STDMETHODIMP Reduce(IBindCtx* pbc, DWORD dwReduceHowFar, IMoniker** ppmkToLeft, IMoniker** ppmkReduced) override;
    STDMETHODIMP ComposeWith(IMoniker* pmkRight, BOOL fOnlyIfNotGeneric, IMoniker** ppmkComposite) override;
    STDMETHODIMP Enum(BOOL fForward, IEnumMoniker** ppenumMoniker) override;
    // Equal to another device moniker with the same display name (ignoring
    // case, as registry key names compare).
    STDMETHODIMP IsEqual(IMoniker* pmkOtherMoniker) override;
    STDMETHODIMP Hash(DWORD* pdwHash) override;
    STDMETHODIMP IsRunning(IBindCtx* pbc, IMoniker* pmkToLeft, IMoniker* pmkNewlyRunning) override;
    STDMETHODIMP GetTimeOfLastChange(IBindCtx* pbc, IMoniker* pmkToLeft, FILETIME* pFileTime) override;
    STDMETHODIMP Inverse(IMoniker** ppmk) override;
    STDMETHODIMP CommonPrefixWith(IMoniker* pmkOther, IMoniker** ppmkPrefix) override;
    STDMETHODIMP RelativePathTo(IMoniker* pmkOther, IMoniker** ppmkRelPath) override;
    STDMETHODIMP GetDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR* ppszDisplayName) override;
    STDMETHODIMP ParseDisplayName(IBindCtx* pbc, IMoniker* pmkToLeft, LPOLESTR pszDisplayName, ULONG* pchEaten,
                                  IMoniker** ppmkOut) override;
    STDMETHODIMP IsSystemMoniker(DWORD* pdwMksys) override;

    // IParseDisplayName: a whole "@device:" display name.
    STDMETHODIMP ParseDisplayName(IBindCtx* pbc, LPOLESTR pszDisplayName, ULONG* pchEaten, IMoniker** ppmkOut) override;

private:
    const bool m_bNamed;
    const CLSID m_category;
    const std::u16string m_instance;
};
