// CBasePin: IPin with the connection protocol. The output side calls
// Connect, which agrees a media type (a complete type given by the caller,
// else the receiving pin's proposals, else its own) and for each candidate
// runs CheckConnect, CheckMediaType, SetMediaType, the peer's
// ReceiveConnection and CompleteConnect; the input side runs CheckConnect,
// CheckMediaType, SetMediaType and CompleteConnect in ReceiveConnection.
// Whenever a step fails the pin calls BreakConnect, drops the peer and
// returns the failure; a failed CompleteConnect on the output side also
// disconnects the peer. Connecting and disconnecting are refused with
// VFW_E_NOT_STOPPED unless the filter is stopped.
//
// A pin's references are its filter's: AddRef and Release go to the filter,
// which owns and deletes its pins.
//
// Locking: m_pLock is the filter lock the derived class passes in. The
// connection calls and the state reads of the type and peer take it.
#pragma once

#include <atomic>

#include "platform/dshow/base/basefilter.h"
#include "platform/dshow/base/critsec.h"
#include "platform/dshow/base/mediatype.h"
#include "platform/dshow/base/reftime.h"
#include "strmif.h"
#include "platform/dshow/base/unknown.h"

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
             PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPin
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    // S_OK when CheckMediaType returns S_OK, otherwise S_FALSE.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override = 0;
    STDMETHODIMP EndFlush() override = 0;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    BOOL IsConnected() const { return m_Connected != nullptr; }
    IPin* GetConnected() const { return m_Connected; }
    BOOL IsStopped() const { return m_pFilter->IsStopped(); }
    LPWSTR Name() const { return m_pName; }
    CBaseFilter* GetFilter() const { return m_pFilter; }
    BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
    void SetReconnectWhenActive(bool bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    double CurrentRate() const { return m_dRate; }

    // Called when the filter leaves Stopped (Active), returns to it
    // (Inactive, which also clears a run-time error) and starts running.
    virtual HRESULT Active();
    virtual HRESULT Inactive();
    virtual HRESULT Run(REFERENCE_TIME tStart);

    // S_OK accepts the type; anything else refuses it.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Stores the connection type in m_mt.
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // Refuses a peer of the same direction (VFW_E_INVALID_DIRECTION).
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // The pin's own proposals, position from 0: S_OK with a type,
    // VFW_S_NO_MORE_ITEMS past the last, E_INVALIDARG below 0. The base
    // pin proposes nothing (E_UNEXPECTED).
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
    virtual LONG GetMediaTypeVersion();
    void IncrementTypeVersion();

    // Drops the connection without the state check (for filters that tear
    // down connections while stopping). S_FALSE when not connected.
    HRESULT DisconnectInternal();

protected:
    HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);

    WCHAR* m_pName;
    IPin* m_Connected;
    PIN_DIRECTION m_dir;
    // The filter lock the derived class passed in (not owned): guards the
    // connection, the media type and the segment; same place in the lock
    // order as the filter's m_pLock.
    CCritSec* m_pLock;
    // Set by a failed type change on a stream (read without a lock by the
    // streaming thread), cleared by Inactive and EndFlush.
    std::atomic<BOOL> m_bRunTimeError;
    bool m_bCanReconnectWhenActive;
    bool m_bTryMyTypesFirst;
    CBaseFilter* m_pFilter;
    IQualityControl* m_pQSink;
    LONG m_TypeVersion;
    CMediaType m_mt;
    CRefTime m_tStart;
    CRefTime m_tStop;
    double m_dRate;
};
