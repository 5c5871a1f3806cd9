// CLiveReader: the live network reader ("Live Network Reader",
// CLSID_LiveNetworkReader), the source filter of zksf://host[:port] URLs.
//
// IFileSourceFilter::Load takes the URL (see CLiveUrl), connects to the
// server at once and receives on a thread of its own from then on, so the
// demultiplexer downstream finds the stream's headers while it connects.
// A server that cannot be reached fails Load with the connect's error
// (HRESULT_FROM_WIN32(WSAECONNREFUSED) for a closed port). After Load the
// filter has its one output pin (CLiveReaderPin).
//
// Stop ends the receive thread and closes the connection; leaving Stopped
// again connects anew, the new bytes following the old ones, so a reader
// downstream resynchronises at the next stream header.
//
// WindowSize (ILiveNetworkReader, also through IDispatch from the
// component's type library) bounds the bytes kept, see CLiveWindow;
// SilenceLimit is how long a connection may go without a valid packet
// before the stream ends with LIVEREADER_E_SILENT, see CLiveConnection.
//
// Locking, in order: m_csFilter (the filter lock, shared with the pin;
// state changes, Load, the connection) -> the pin's request queue lock ->
// the window's lock. The receive thread takes only the window's lock, so
// Stop can wait for it while holding the filter lock.
#pragma once

#include <atomic>
#include <string>

#include "livereader/liveconnection.h"
#include "livereader/livereaderpin.h"
#include "livereader/liveurl.h"
#include "livereader/livewindow.h"
#include "platform/media/common/mediadispatch.h"
#include "streams.h"
#include "vornmedia.h"

class CLiveReader : public CBaseFilter,
                    public IFileSourceFilter,
                    public CMediaDispatch<ILiveNetworkReader, &IID_ILiveNetworkReader> {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    static const AMOVIESETUP_FILTER* SetupData();

    ~CLiveReader() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    LPAMOVIESETUP_FILTER GetSetupData() override;

    // Leaving Stopped connects again when a Stop closed the connection
    // (and fails with the connect's error when that fails).
    STDMETHODIMP Pause() override;
    STDMETHODIMP Stop() override;

    // IFileSourceFilter. Load once per filter (E_UNEXPECTED after that),
    // only while stopped (VFW_E_NOT_STOPPED); E_POINTER for no URL; the
    // URL's errors (CLiveUrl) and the connect's (CLiveConnection). The
    // media type given is kept for GetCurFile only.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    // E_FAIL with *ppszFileName NULL before a URL is loaded.
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // ILiveNetworkReader
    STDMETHODIMP get_WindowSize(LONG* pVal) override;
    STDMETHODIMP put_WindowSize(LONG newVal) override;
    STDMETHODIMP get_User(BSTR* pVal) override;
    STDMETHODIMP put_User(BSTR newVal) override;
    STDMETHODIMP put_Password(BSTR newVal) override;
    STDMETHODIMP get_SilenceLimit(LONG* pVal) override;
    STDMETHODIMP put_SilenceLimit(LONG newVal) override;

private:
    CLiveReader(LPUNKNOWN pUnk, HRESULT* phr);

    // The filter lock: see the class comment.
    CCritSec m_csFilter;
    CLiveWindow m_window;
    CLiveReaderPin m_pin;
    CLiveConnection m_connection;
    // Written under m_csFilter; read without it by GetPinCount.
    std::atomic<bool> m_bLoaded{false};
    std::u16string m_url;
    LiveAddress m_address;
    CMediaType m_mtLoad;
};
