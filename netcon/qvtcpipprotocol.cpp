#include "qvtcpipprotocol.h"

#include "qvtcpipconnection.h"
#include "qvtcpipconnectionpoint.h"

HRESULT CQVTcpipProtocol::FinalConstruct() {
    return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), &m_pUnkMarshaler);
}

void CQVTcpipProtocol::FinalRelease() {
    if (m_pUnkMarshaler != NULL) {
        m_pUnkMarshaler->Release();
        m_pUnkMarshaler = NULL;
    }
}

STDMETHODIMP CQVTcpipProtocol::Connect(LPWSTR pszURL, IQVNetConnection** ppConnection, ULONG nTimeout) {
    if (ppConnection == NULL) return E_POINTER;
    *ppConnection = NULL;
    if (pszURL == NULL) return E_POINTER;
    CComObject<CQVTcpipConnection>* pConnection = NULL;
    HRESULT hr = CQVTcpipConnection::Create(&pConnection);
    if (FAILED(hr)) return hr;
    hr = pConnection->Connect(pszURL, nTimeout);
    if (FAILED(hr)) {
        // The final release disconnects whatever was built.
        pConnection->Release();
        return hr;
    }
    *ppConnection = pConnection;
    return S_OK;
}

STDMETHODIMP CQVTcpipProtocol::CreateConnectionPoint(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) {
    if (ppConnectionPoint == NULL) return E_POINTER;
    *ppConnectionPoint = NULL;
    if (pszURL == NULL) return E_POINTER;
    CComObject<CQVTcpipConnectionPoint>* pPoint = NULL;
    HRESULT hr = CComObject<CQVTcpipConnectionPoint>::CreateInstance(&pPoint);
    if (FAILED(hr)) return hr;
    pPoint->AddRef();
    hr = pPoint->Listen(pszURL);
    if (FAILED(hr)) {
        pPoint->Release();
        return hr;
    }
    *ppConnectionPoint = pPoint;
    return S_OK;
}
