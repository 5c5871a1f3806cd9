// CNetMux: the network multiplexer filter, "VORN Network Multiplexer (2.0)".
// The base multiplexer with the system's stream format plugged in: any
// compressed elementary stream on the inputs, the packet stream
// (MEDIATYPE_Stream, MEDIASUBTYPE_NetMuxStream) on the output. It writes the
// payload records of netrecords.h as framed packets, repeats the stream
// header group for new clients of the downstream sink and every 5 seconds of
// stream time, paces its output to a bit-rate limit on its own system clock,
// measures the rate it produced, and drops queued video groups when the
// sink's fastest client lags two thirds of the queue limit behind.
//
// Applications configure it through the dual interface IQVNetMux, whose
// IDispatch half comes from the component's type library.
//
// Lock order (beside the base's): m_csFilter -> m_csReceive -> m_csPacket ->
// m_csPins. m_csPacket and the queue lock are never held together.
#pragma once

#include <atomic>

#include "netmux/basemux.h"
#include "filtercommon/filterdispatch.h"
#include "interfaces/qvnetmux.h"
#include "wincrypt.h"

class CNetMux : public CBaseMux, public CFilterDispatchImpl<IQVNetMux, &IID_IQVNetMux> {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    explicit CNetMux(LPUNKNOWN pUnk);
    ~CNetMux() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IQVNetMux1
    STDMETHODIMP get_BitRate(LONG* pVal) override;
    STDMETHODIMP get_BitRateLimit(LONG* pVal) override;
    STDMETHODIMP put_BitRateLimit(LONG newVal) override;
    STDMETHODIMP get_LiveSource(VARIANT_BOOL* pVal) override;
    STDMETHODIMP put_LiveSource(VARIANT_BOOL newVal) override;
    STDMETHODIMP WriteMessage(BSTR Message) override;
    // IQVNetMux2
    STDMETHODIMP get_MaxQueueDuration(DOUBLE* pVal) override;
    STDMETHODIMP put_MaxQueueDuration(DOUBLE newVal) override;
    // IQVNetMux
    STDMETHODIMP get_UseEncryption(NetMux_Encryption* pVal) override;
    STDMETHODIMP put_UseEncryption(NetMux_Encryption newVal) override;
    STDMETHODIMP get_EncryptionKey(BSTR* pVal) override;
    STDMETHODIMP put_EncryptionKey(BSTR newVal) override;

    HRESULT OnStartStreaming() override;
    HRESULT OnStopStreaming() override;
    HRESULT CheckMediaType(int pin, const CMediaType* pmt) override;
    HRESULT GetMediaType(int pin, int position, CMediaType* pmt) override;
    HRESULT OnReceive(int pin, IMediaSample* pSample) override;
    HRESULT DeliverEndOfStream() override;
    HRESULT WriteOutput(const BYTE* pb, LONG cb, REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) override
        VORN_REQUIRES(m_csPacket);
    HRESULT WriteSample(CSampleQueueNode* pNode) override;
    BOOL ShouldPrune() override;

    // Replaces the clock that paces the output and measures the bit rate (by
    // default the filter's own system clock; NULL turns pacing off).
    void SetPacingClock(IReferenceClock* pClock);

protected:
    CCritSec* PacketLock() override { return &m_csPacket; }

    HRESULT WritePacket(BYTE type, const BYTE* pPrefix, LONG cbPrefix, const BYTE* pBody, LONG cbBody)
        VORN_REQUIRES(m_csPacket);
    HRESULT WritePlainPacket(BYTE type, const BYTE* pPrefix, LONG cbPrefix, const BYTE* pBody, LONG cbBody)
        VORN_REQUIRES(m_csPacket);
    HRESULT WriteEncryptedPacket(BYTE type, const BYTE* pClear, LONG cbClear, const BYTE* pPrefix, LONG cbPrefix,
                                 const BYTE* pBody, LONG cbBody) VORN_REQUIRES(m_csPacket);
    // Header, first piece, second piece and payload checksum as four writes,
    // then the end of the output sample.
    HRESULT WriteFramedPacket(BYTE type, const BYTE* pFirst, LONG cbFirst, const BYTE* pSecond, LONG cbSecond,
                              REFERENCE_TIME rtStart, REFERENCE_TIME rtStop) VORN_REQUIRES(m_csPacket);
    HRESULT WriteStreamHeaders() VORN_REQUIRES(m_csPacket);
    BOOL ShouldResendHeaders() VORN_REQUIRES(m_csPacket);
    // The payload a record of cbRecord bytes takes on the wire in the current
    // encryption mode.
    ULONGLONG PayloadLength(BYTE type, ULONGLONG cbRecord) VORN_REQUIRES(m_csPacket);

    // Reads the key text: also under m_csFilter (the start of streaming).
    HRESULT InitEncryption() VORN_REQUIRES(m_csPacket, m_csFilter);
    void ReleaseEncryption() VORN_REQUIRES(m_csPacket);
    // Fills the key-exchange prefix and derives the key for a new stream
    // header.
    HRESULT ExchangeKey(BYTE* pbPrefix) VORN_REQUIRES(m_csPacket);
    HRESULT EncryptInPlace(BYTE* pb, DWORD cb) VORN_REQUIRES(m_csPacket);
    // CryptDeriveKey on the provider, as the API behaves (FALSE and the last
    // error on failure); a seam for tests of a failed derivation.
    virtual BOOL DeriveAesKey(ALG_ID algid, HCRYPTHASH hKeyHash, DWORD dwFlags, HCRYPTKEY* phKey);
    // The key text an application gets until it sets its own: the value
    // "EncryptionKey" of the filter's class key when present, else the
    // shipped text.
    static BSTR DefaultEncryptionKey();

    // Clock time, or the packet time when there is no clock. Under
    // m_csPacket.
    REFERENCE_TIME Now() VORN_REQUIRES(m_csPacket);
    // Waits until the clock reaches m_rtReference + rtTarget, or a worker
    // request or a Stop comes. Under m_csPacket.
    void PaceUntil(REFERENCE_TIME rtTarget) VORN_REQUIRES(m_csPacket);
    LONGLONG OutputBytePosition();

    BOOL m_bHeadersSent VORN_GUARDED_BY(m_csPacket);
    BYTE m_bSequence VORN_GUARDED_BY(m_csPacket);
    REFERENCE_TIME m_rtPacketTime VORN_GUARDED_BY(m_csPacket);
    REFERENCE_TIME m_rtHeaderTime VORN_GUARDED_BY(m_csPacket);
    // The packet lock: all packet writing (worker, application threads
    // writing messages, the end-of-stream thread), the writer state above,
    // the bit-rate reference point, the clock, the AES state, and the output
    // pin's sample while the state changes. After m_csReceive, before
    // m_csPins; a paced write waits while holding it.
    CCritSec m_csPacket;
    // Written under m_csPacket; the getter reads it without a lock.
    std::atomic<LONG> m_lBitRateLimit;
    REFERENCE_TIME m_rtReference VORN_GUARDED_BY(m_csPacket);
    LONGLONG m_llReferenceBytes VORN_GUARDED_BY(m_csPacket);
    // Auto-reset; the clock sets it when a paced write may go on.
    CAMEvent m_evPacing;
    int m_nStreams VORN_GUARDED_BY(m_csPacket);
    IReferenceClock* m_pClock VORN_GUARDED_BY(m_csPacket);
    // Written under m_csFilter while stopped; read by the writer and the
    // getter without it.
    std::atomic<NetMux_Encryption> m_eEncryption;
    // Guarded by m_csFilter. Wiped when replaced or released.
    BSTR m_bstrEncryptionKey VORN_GUARDED_BY(m_csFilter);

    // AES state, under m_csPacket. m_cbBlock is 0 whenever m_hKey is 0, so
    // that no encrypted packet goes out without a key of this run.
    DWORD m_cbBlock VORN_GUARDED_BY(m_csPacket);
    DWORD m_cbCrypt VORN_GUARDED_BY(m_csPacket);
    BYTE* m_pbCrypt VORN_GUARDED_BY(m_csPacket);
    HCRYPTKEY m_hKey VORN_GUARDED_BY(m_csPacket);
    HCRYPTPROV m_hProv VORN_GUARDED_BY(m_csPacket);
    // Unfinished MD5 over the key text and the first AES constant.
    HCRYPTHASH m_hBaseHash VORN_GUARDED_BY(m_csPacket);
};
