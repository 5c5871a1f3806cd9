// CQVTcpipProtocol: the protocol object for TCP over IPv4, entered in the
// protocol table under the scheme "qvtcpip". Connect opens an outgoing
// connection; CreateConnectionPoint a listening endpoint. It keeps no state
// between calls.
#pragma once

#include "platform/atl/atlbase.h"
#include "platform/atl/atlcom.h"
#include "interfaces/qvnetcon.h"

class CQVTcpipProtocol : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CQVTcpipProtocol, &CLSID_QVTcpipProtocol>,
                         public IQVNetProtocol {
public:
    CQVTcpipProtocol() = default;
    CQVTcpipProtocol(const CQVTcpipProtocol&) = delete;
    CQVTcpipProtocol& operator=(const CQVTcpipProtocol&) = delete;

    // The class key goes whole on unregistration, and registering again
    // starts it afresh.
    static constexpr vorn::atl::RegistryRow kRegistry[] = {
        {"Netcon.QVTcpipProtocol.2", nullptr, "QVTcpipProtocol Class", 0},
        {"Netcon.QVTcpipProtocol.2\\CLSID", nullptr, "%CLSID%", 0},
        {"Netcon.QVTcpipProtocol", nullptr, "QVTcpipProtocol Class", 0},
        {"Netcon.QVTcpipProtocol\\CLSID", nullptr, "%CLSID%", 0},
        {"Netcon.QVTcpipProtocol\\CurVer", nullptr, "Netcon.QVTcpipProtocol.2", 0},
        {"CLSID\\%CLSID%", nullptr, "QVTcpipProtocol Class", vorn::atl::kRegForceRemove},
        {"CLSID\\%CLSID%\\ProgID", nullptr, "Netcon.QVTcpipProtocol.2", 0},
        {"CLSID\\%CLSID%\\VersionIndependentProgID", nullptr, "Netcon.QVTcpipProtocol", 0},
        {"CLSID\\%CLSID%\\InprocServer32", nullptr, "%MODULE%", 0},
        {"CLSID\\%CLSID%\\InprocServer32", "ThreadingModel", "Free", 0},
        {"CLSID\\%CLSID%\\TypeLib", nullptr, "%LIBID%", 0},
    };
    DECLARE_REGISTRY_TABLE(kRegistry)

    DECLARE_PROTECT_FINAL_CONSTRUCT()
    DECLARE_GET_CONTROLLING_UNKNOWN()

    BEGIN_COM_MAP(CQVTcpipProtocol)
    COM_INTERFACE_ENTRY(IQVNetProtocol)
    COM_INTERFACE_ENTRY_AGGREGATE(IID_IMarshal, m_pUnkMarshaler)
    END_COM_MAP()

    HRESULT FinalConstruct();
    void FinalRelease();

    // IQVNetProtocol
    STDMETHOD(Connect)(LPWSTR pszURL, IQVNetConnection** ppConnection, ULONG nTimeout) override;
    STDMETHOD(CreateConnectionPoint)(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) override;

private:
    IUnknown* m_pUnkMarshaler = NULL;
};
