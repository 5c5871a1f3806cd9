/*
 * Implements the live reader filter. Load cracks the URL with CLiveUrl and opens the
 * CLiveConnection, which receives into the shared CLiveWindow; only then does the filter show its
 * single output pin, which pulls from that same window. Stop closes the connection, and Pause from
 * Stopped reopens it to the stored address, so the URL is cracked only once. The filter lock
 * guards state changes, Load and the credentials. The window size and silence limit are passed
 * straight through without it.
 */
#include "livereader/livereader.h"

#include <cstring>
#include <new>

#include "platform/dshow/base/curfile.h"
#include "kernel.h"
#include "interfaces/vornids.h"

namespace {

// One output type, the same one that CLiveReaderPin offers and accepts.
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_NetMuxStream}};
const AMOVIESETUP_PIN kPins[] = {{u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes}};

// Graph building finds it by the zksf protocol's key, never by merit.
const AMOVIESETUP_FILTER kSetup = {&CLSID_LiveNetworkReader, u"Live Network Reader", MERIT_DO_NOT_USE, 1, kPins};

// Each message is prefixed with the filter's name and ends with a line break, so its lines stand
// apart in the debug output.
void Debug(const std::string& text) { OutputDebugStringA(("Live Network Reader: " + text + "\n").c_str()); }

}  // namespace

// A failing base constructor reports through *phr and the object is still returned; only a failed
// allocation yields null with E_OUTOFMEMORY.
CUnknown* WINAPI CLiveReader::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CLiveReader* pFilter = new (std::nothrow) CLiveReader(pUnk, phr);
    if (!pFilter && phr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

const AMOVIESETUP_FILTER* CLiveReader::SetupData() { return &kSetup; }

// The pin and the connection both get the address of m_window, which is declared before them; the
// pin also shares the filter lock.
CLiveReader::CLiveReader(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(NAME("Live Network Reader"), pUnk, &m_csFilter, CLSID_LiveNetworkReader, phr),
      m_pin(this, &m_csFilter, &m_window, phr),
      m_connection(&m_window) {}

// Ends the receive thread while every member, the window it writes to among them, is still alive.
CLiveReader::~CLiveReader() { m_connection.Close(); }

STDMETHODIMP CLiveReader::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_ILiveNetworkReader) return GetInterface(static_cast<ILiveNetworkReader*>(this), ppv);
    if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

// Before Load the filter shows no pin; m_bLoaded is atomic because this runs without the filter
// lock.
int CLiveReader::GetPinCount() { return m_bLoaded ? 1 : 0; }

CBasePin* CLiveReader::GetPin(int n) { return (n == 0 && m_bLoaded) ? &m_pin : nullptr; }

LPAMOVIESETUP_FILTER CLiveReader::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

STDMETHODIMP CLiveReader::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pszFileName, E_POINTER);
    CAutoLock lock(&m_csFilter);
    // Checked before the state, so a second Load is E_UNEXPECTED even while the filter is running.
    if (m_bLoaded) return E_UNEXPECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    LiveAddress address;
    std::string why;
    HRESULT hr = CLiveUrl::Parse(pszFileName, &address, &why);
    if (FAILED(hr)) {
        // The URL itself is not repeated: it may hold a password.
        Debug("cannot load the URL: " + why);
        return hr;
    }
    // The caller's type is copied before connecting, so a failed copy leaves nothing open.
    CMediaType mt;
    if (pmt) {
        hr = mt.Set(*pmt);
        if (FAILED(hr)) return hr;
    }
    // Connects now, so the window is already filling while downstream connects; a failure returns
    // the connect's error with nothing stored.
    hr = m_connection.Open(address);
    if (FAILED(hr)) return hr;
    hr = m_mtLoad.Set(mt);
    if (FAILED(hr)) {
        // Closing on failure keeps Load all-or-nothing: no connection stays open for a filter that
        // is not loaded.
        m_connection.Close();
        return hr;
    }
    m_url = pszFileName;
    m_address = address;
    // Set last, after the URL, address and type are stored, because GetPinCount reads it unlocked;
    // IncrementPinVersion then tells the graph that the pin set changed.
    m_bLoaded = true;
    IncrementPinVersion();
    return S_OK;
}

STDMETHODIMP CLiveReader::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    // *ppszFileName is cleared before the lock, so every failure leaves it null; pmt is zeroed for
    // the same reason.
    CAutoLock lock(&m_csFilter);
    if (pmt) std::memset(pmt, 0, sizeof(*pmt));
    if (!m_bLoaded) return E_FAIL;
    // The stored type is passed only when valid, so a Load given no type reports none.
    return CopyCurFile(m_url, m_mtLoad.IsValid() ? &m_mtLoad : nullptr, ppszFileName, pmt);
}

STDMETHODIMP CLiveReader::Pause() {
    CAutoLock lock(&m_csFilter);
    // IsOpen stays true after the peer closed its side, so only a connection closed by Stop is
    // reopened here, to the stored address.
    if (m_State == State_Stopped && m_bLoaded && !m_connection.IsOpen()) {
        HRESULT hr = m_connection.Open(m_address);
        if (FAILED(hr)) return hr;
    }
    return CBaseFilter::Pause();
}

STDMETHODIMP CLiveReader::Stop() {
    CAutoLock lock(&m_csFilter);
    // The base Stop runs first and its result is returned, but the connection closes whatever it
    // says. The receive thread takes only the window's lock, so waiting for it here under the
    // filter lock is allowed.
    HRESULT hr = CBaseFilter::Stop();
    m_connection.Close();
    return hr;
}

// ---------------------------------------------------------------------------
// Automation

STDMETHODIMP CLiveReader::get_WindowSize(LONG* pVal) {
    // No filter lock: the window size is the window's own, and the silence limit is atomic in the
    // connection.
    CheckPointer(pVal, E_POINTER);
    *pVal = static_cast<LONG>(m_window.WindowSize());
    return S_OK;
}

STDMETHODIMP CLiveReader::put_WindowSize(LONG newVal) { return m_window.SetWindowSize(newVal); }

STDMETHODIMP CLiveReader::get_User(BSTR* pVal) {
    CheckPointer(pVal, E_POINTER);
    // Under the filter lock, as the connection requires for credentials. An empty name yields an
    // empty BSTR, so only a null result means out of memory.
    CAutoLock lock(&m_csFilter);
    const std::u16string& user = m_connection.User();
    *pVal = SysAllocStringLen(user.c_str(), static_cast<UINT>(user.size()));
    return *pVal == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CLiveReader::put_User(BSTR newVal) {
    CAutoLock lock(&m_csFilter);
    // A null BSTR is COM's empty string and is passed as length 0.
    return m_connection.SetUser(newVal, newVal ? SysStringLen(newVal) : 0);
}

STDMETHODIMP CLiveReader::put_Password(BSTR newVal) {
    CAutoLock lock(&m_csFilter);
    // The BSTR's own length is passed rather than a scan for its terminator.
    return m_connection.SetPassword(newVal, newVal ? SysStringLen(newVal) : 0);
}

STDMETHODIMP CLiveReader::get_SilenceLimit(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = static_cast<LONG>(m_connection.SilenceLimit());
    return S_OK;
}

STDMETHODIMP CLiveReader::put_SilenceLimit(LONG newVal) { return m_connection.SetSilenceLimit(newVal); }
