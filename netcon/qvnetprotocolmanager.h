// CQVNetProtocolManager: the connection server's entry object. It maps a
// URL's scheme to a protocol class through the protocol table in the
// registry (HKEY_CLASSES_ROOT\CLSID\{its class}\Protocols\<scheme>, value
// "CLSID") and forwards each call, with the whole URL, to a protocol object
// created for that call alone. It keeps no state: every call reads the
// registry afresh, so concurrent calls need no lock.
#pragma once

#include <string>

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "interfaces/qvnetcon.h"

class CQVNetProtocolManager : public CComObjectRootEx<CComMultiThreadModel>,
                              public CComCoClass<CQVNetProtocolManager, &CLSID_QVNetProtocolManager>,
                              public IQVNetProtocolManager {
public:
    CQVNetProtocolManager() = default;
    CQVNetProtocolManager(const CQVNetProtocolManager&) = delete;
    CQVNetProtocolManager& operator=(const CQVNetProtocolManager&) = delete;

    // The class key and its protocol table outlive unregistration: the table
    // goes only when it holds no rows.
    static constexpr vorn::atl::RegistryRow kRegistry[] = {
        {"Netcon.QVNetProtocolManager.2", nullptr, "QVNetProtocolManager Class", 0},
        {"Netcon.QVNetProtocolManager.2\\CLSID", nullptr, "%CLSID%", 0},
        {"Netcon.QVNetProtocolManager", nullptr, "QVNetProtocolManager Class", 0},
        {"Netcon.QVNetProtocolManager\\CLSID", nullptr, "%CLSID%", 0},
        {"Netcon.QVNetProtocolManager\\CurVer", nullptr, "Netcon.QVNetProtocolManager.2", 0},
        {"CLSID\\%CLSID%", nullptr, "QVNetProtocolManager Class", vorn::atl::kRegNoRemove},
        {"CLSID\\%CLSID%\\ProgID", nullptr, "Netcon.QVNetProtocolManager.2", 0},
        {"CLSID\\%CLSID%\\VersionIndependentProgID", nullptr, "Netcon.QVNetProtocolManager", 0},
        {"CLSID\\%CLSID%\\InprocServer32", nullptr, "%MODULE%", 0},
        {"CLSID\\%CLSID%\\InprocServer32", "ThreadingModel", "Free", 0},
        {"CLSID\\%CLSID%\\TypeLib", nullptr, "%LIBID%", 0},
        {"CLSID\\%CLSID%\\Protocols", nullptr, "", 0},
    };
    DECLARE_REGISTRY_TABLE(kRegistry)
    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    BEGIN_COM_MAP(CQVNetProtocolManager)
    COM_INTERFACE_ENTRY(IQVNetProtocolManager)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // IQVNetProtocolManager
    STDMETHOD(RegisterProtocol)(LPWSTR pszName, REFCLSID rclsid) override;
    STDMETHOD(UnregisterProtocol)(LPWSTR pszName) override;
    STDMETHOD(Connect)(LPWSTR pszURL, IQVNetConnection** ppConnection, ULONG nTimeout) override;
    STDMETHOD(CreateConnectionPoint)(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) override;

    // The protocol object of the URL's scheme, created for one call.
    static HRESULT ResolveProtocol(LPCWSTR pszURL, IQVNetProtocol** ppProtocol);
    // "CLSID\{class of the manager}\Protocols".
    static std::string ProtocolTableKey();

private:
    // The scheme as the name of a table row: E_INVALIDARG for a name that
    // could not be one (empty, or with a backslash, which would reach keys
    // outside the table).
    static HRESULT RowName(LPCWSTR pszName, std::string* pName);
    static HRESULT OpenTable(HKEY* phTable);

    IUnknown* m_pUnkMarshaler = NULL;
};
