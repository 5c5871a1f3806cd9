#include "platform/dshow/runtime/filewriter.h"

#include <cstring>
#include <new>

#include "platform/dshow/base/curfile.h"

namespace {

constexpr WCHAR kFilterName[] = u"File writer";

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&GUID_NULL, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {{u"in", TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kInputTypes}};

}  // namespace

// Registered for applications that look it up, never for graph building: it
// takes any type and would end every branch it is offered.
const AMOVIESETUP_FILTER CFileWriter::kSetup = {&CLSID_FileWriter, kFilterName, MERIT_DO_NOT_USE, 1, kPins};

namespace {

HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

CFileWriter::CFileWriter(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(NAME("file writer"), pUnk, &m_csFilter, CLSID_FileWriter),
      m_puller(this),
      m_pin(this, &m_csFilter, &m_puller, phr) {}

CFileWriter::~CFileWriter() {
    // The worker writes into the file and calls this filter: it ends first.
    m_puller.Stop();
    CloseFile();
}

CUnknown* WINAPI CFileWriter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* pObject = new (std::nothrow) CFileWriter(pUnk, phr);
    if (!pObject && phr) *phr = E_OUTOFMEMORY;
    return pObject;
}

LPAMOVIESETUP_FILTER CFileWriter::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

STDMETHODIMP CFileWriter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    if (riid == IID_IFileSinkFilter2) return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CFileWriter::OpenFile() {
    if (m_fileName.empty()) return E_FAIL;
    const bool bEmpty = (m_dwMode & AM_FILE_OVERWRITE) || m_puller.IsConnected();
    const DWORD disposition = bEmpty ? CREATE_ALWAYS : OPEN_ALWAYS;
    HANDLE hFile = CreateFileW(m_fileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return LastErrorResult();
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(hFile, &size)) {
        HRESULT hr = LastErrorResult();
        CloseHandle(hFile);
        return hr;
    }
    CAutoLock lock(&m_csReceive);
    m_hFile = hFile;
    m_llEnd = size.QuadPart;
    // A file that is opened stands at its start.
    m_llPosition = 0;
    return S_OK;
}

void CFileWriter::CloseFile() {
    CAutoLock lock(&m_csReceive);
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    m_llEnd = 0;
    m_llPosition = -1;
}

void CFileWriter::ForgetEndOfStream() {
    CAutoLock lock(&m_csEnd);
    m_bEndOfStream = false;
}

STDMETHODIMP CFileWriter::Stop() {
    CAutoLock lock(&m_csFilter);
    // The pull worker ends before the pin's allocator is decommitted and the
    // file closed under it.
    m_puller.Stop();
    // Deactivating the pin first refuses new samples; the close then waits
    // for a write in progress.
    HRESULT hr = CBaseFilter::Stop();
    CloseFile();
    ForgetEndOfStream();
    return hr;
}

STDMETHODIMP CFileWriter::Pause() {
    CAutoLock lock(&m_csFilter);
    const bool wasStopped = m_State == State_Stopped;
    if (wasStopped) {
        HRESULT hr = OpenFile();
        if (FAILED(hr)) return hr;
    }
    HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && wasStopped && m_puller.IsConnected()) {
        hr = m_puller.Start();
        if (FAILED(hr)) CBaseFilter::Stop();
    }
    if (FAILED(hr) && wasStopped) CloseFile();
    return hr;
}

STDMETHODIMP CFileWriter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr)) return hr;
    bool bComplete = false;
    {
        CAutoLock endLock(&m_csEnd);
        bComplete = m_bEndOfStream;
        m_bEndOfStream = false;
    }
    if (bComplete) NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

HRESULT CFileWriter::Write(IMediaSample* pSample) {
    BYTE* pData = nullptr;
    HRESULT hr = pSample->GetPointer(&pData);
    if (FAILED(hr)) return hr;
    const LONG cb = pSample->GetActualDataLength();
    if (cb < 0) return E_UNEXPECTED;
    REFERENCE_TIME tStart = 0, tStop = 0;
    const bool bTimed = SUCCEEDED(pSample->GetTime(&tStart, &tStop));
    if (bTimed && tStart < 0) return E_INVALIDARG;

    {
        CAutoLock lock(&m_csReceive);
        if (m_hFile == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
        hr = WriteLocked(bTimed ? tStart : m_llEnd, pData, cb);
    }
    if (FAILED(hr)) NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
}

HRESULT CFileWriter::WriteLocked(LONGLONG llOffset, const BYTE* pData, LONG cb) {
    LONG written = 0;
    HRESULT hr = S_OK;
    // A stream that is written front to back (the usual case) needs no seek.
    if (llOffset != m_llPosition) {
        LARGE_INTEGER position = {};
        position.QuadPart = llOffset;
        hr = SetFilePointerEx(m_hFile, position, nullptr, FILE_BEGIN) ? S_OK : LastErrorResult();
    }
    while (SUCCEEDED(hr) && written < cb) {
        DWORD done = 0;
        if (!WriteFile(m_hFile, pData + written, DWORD(cb - written), &done, nullptr)) {
            hr = LastErrorResult();
        } else if (done == 0) {
            hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        }
        written += LONG(done);
    }
    if (FAILED(hr)) {
        m_llPosition = -1;
        return hr;
    }
    m_llPosition = llOffset + cb;
    if (llOffset + cb > m_llEnd) m_llEnd = llOffset + cb;
    return S_OK;
}

HRESULT CFileWriter::EndOfStream() {
    StreamEnded();
    return S_OK;
}

void CFileWriter::StreamEnded() {
    // A write in progress finishes first, so the file holds every byte when
    // the end is reported. Putting the bytes on the disk is left to the
    // system's write-back, as for any other file: the streaming thread does
    // not wait for the disk (and Stop not for the streaming thread).
    { CAutoLock receiveLock(&m_csReceive); }
    // The state is read under m_csEnd, which Run takes after it has set the
    // state: either Run finds the flag set here, or this finds Running.
    bool bComplete = false;
    {
        CAutoLock endLock(&m_csEnd);
        if (m_State == State_Running) {
            bComplete = true;
        } else if (m_State == State_Paused) {
            m_bEndOfStream = true;
        }
    }
    // Outside a graph there is nobody to tell, which is no failure.
    if (bComplete) NotifyEvent(EC_COMPLETE, S_OK, 0);
}

void CFileWriter::BeginFlush() { m_puller.Stop(); }

void CFileWriter::EndFlush() {
    ForgetEndOfStream();
    if (IsStopped() || !m_puller.IsConnected()) return;
    HRESULT hr = m_puller.Start();
    if (FAILED(hr)) NotifyEvent(EC_ERRORABORT, hr, 0);
}

HRESULT CFileWriter::BeginPulledFile() {
    CAutoLock lock(&m_csReceive);
    if (m_hFile == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    // Opened empty; after a flush the copy may have written part of the
    // stream already, which goes.
    if (m_llEnd == 0) return S_OK;
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(m_hFile, start, nullptr, FILE_BEGIN) || !SetEndOfFile(m_hFile)) {
        m_llPosition = -1;
        return LastErrorResult();
    }
    m_llEnd = 0;
    m_llPosition = 0;
    return S_OK;
}

HRESULT CFileWriter::WritePulled(LONGLONG llOffset, const BYTE* pData, LONG cb) {
    CAutoLock lock(&m_csReceive);
    if (m_hFile == INVALID_HANDLE_VALUE) return VFW_E_WRONG_STATE;
    return WriteLocked(llOffset, pData, cb);
}

void CFileWriter::PullFailed(HRESULT hr) { NotifyEvent(EC_ERRORABORT, hr, 0); }

STDMETHODIMP CFileWriter::SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pszFileName, E_POINTER);
    if (!*pszFileName) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (pmt) {
        HRESULT hr = m_mtFile.Set(*pmt);
        if (FAILED(hr)) return hr;
    }
    m_bHasType = pmt != nullptr;
    m_fileName = pszFileName;
    return S_OK;
}

STDMETHODIMP CFileWriter::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    CAutoLock lock(&m_csFilter);
    if (pmt) std::memset(pmt, 0, sizeof(*pmt));
    if (m_fileName.empty()) return E_FAIL;
    return CopyCurFile(m_fileName, m_bHasType ? &m_mtFile : nullptr, ppszFileName, pmt);
}

STDMETHODIMP CFileWriter::SetMode(DWORD dwFlags) {
    if (dwFlags & ~DWORD(AM_FILE_OVERWRITE)) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    m_dwMode = dwFlags;
    return S_OK;
}

STDMETHODIMP CFileWriter::GetMode(DWORD* pdwFlags) {
    CheckPointer(pdwFlags, E_POINTER);
    CAutoLock lock(&m_csFilter);
    *pdwFlags = m_dwMode;
    return S_OK;
}
