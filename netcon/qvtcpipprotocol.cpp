/*
 * Builds the TCP objects for the two protocol calls: Connect makes a CQVTcpipConnection and
 * connects it, and CreateConnectionPoint makes a CQVTcpipConnectionPoint and starts it listening.
 * Each new object is held by a CComPtr until it has succeeded, so a failure releases it, and its
 * final release shuts down whatever it had opened.
 */
#include "netcon/qvtcpipprotocol.h"

#include "netcon/qvtcpipconnection.h"
#include "netcon/qvtcpipconnectionpoint.h"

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
    CComPtr<CComObject<CQVTcpipConnection>> pConnection;
    HRESULT hr = CQVTcpipConnection::Create(&pConnection);
    if (FAILED(hr)) return hr;
    // On failure the final release disconnects whatever was built.
    hr = pConnection->Connect(pszURL, nTimeout);
    if (FAILED(hr)) return hr;
    *ppConnection = pConnection.Detach();
    return S_OK;
}

STDMETHODIMP CQVTcpipProtocol::CreateConnectionPoint(LPWSTR pszURL, IQVNetConnectionPoint** ppConnectionPoint) {
    if (ppConnectionPoint == NULL) return E_POINTER;
    *ppConnectionPoint = NULL;
    if (pszURL == NULL) return E_POINTER;
    CComObject<CQVTcpipConnectionPoint>* pCreated = NULL;
    HRESULT hr = CComObject<CQVTcpipConnectionPoint>::CreateInstance(&pCreated);
    if (FAILED(hr)) return hr;
    // CreateInstance leaves the count at zero, and the CComPtr takes the first reference, so a
    // failed Listen ends in FinalRelease, whose Close finds nothing left open.
    CComPtr<CComObject<CQVTcpipConnectionPoint>> pPoint(pCreated);
    hr = pPoint->Listen(pszURL);
    if (FAILED(hr)) return hr;
    *ppConnectionPoint = pPoint.Detach();
    return S_OK;
}
