#include "platform/dshow/runtime/asyncfilesource.h"

#include <cstring>
#include <new>

#include "platform/dshow/runtime/checkbytes.h"
#include "platform/dshow/base/curfile.h"
#include "platform/dshow/runtime/regkey.h"

namespace {

constexpr WCHAR kFilterName[] = u"File Source (Async.)";

const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Stream, &GUID_NULL}};
const AMOVIESETUP_PIN kPins[] = {{u"Output", FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kOutputTypes}};

}  // namespace

// Graph building never places a source between two other filters; the merit
// only orders it among sources.
const AMOVIESETUP_FILTER CAsyncFileSource::kSetup = {&CLSID_AsyncReader, kFilterName, MERIT_UNLIKELY, 1, kPins};

namespace {

// ".ext" of the path's last component, or empty.
std::u16string Extension(const std::u16string& path) {
    const size_t slash = path.find_last_of(u"\\/");
    const size_t dot = path.find_last_of(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return {};
    return path.substr(dot);
}

bool TypeFromExtension(const std::u16string& path, GUID* pMajor, GUID* pSubtype) {
    const std::u16string extension = Extension(path);
    if (extension.size() < 2) return false;
    CRegKey key;
    std::u16string major, subtype;
    if (key.Open(HKEY_CLASSES_ROOT, u"Media Type\\Extensions\\" + extension) != ERROR_SUCCESS ||
        key.QueryString(u"Media Type", &major) != ERROR_SUCCESS || !ParseGuidText(major, pMajor)) {
        return false;
    }
    if (key.QueryString(u"Subtype", &subtype) != ERROR_SUCCESS || !ParseGuidText(subtype, pSubtype)) {
        *pSubtype = GUID_NULL;
    }
    return true;
}

}  // namespace

CAsyncFileSource::CAsyncFileSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(NAME("async file source"), pUnk, &m_csFilter, CLSID_AsyncReader),
      m_pin(this, &m_csFilter, &m_file, phr) {}

CUnknown* WINAPI CAsyncFileSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CUnknown* pObject = new (std::nothrow) CAsyncFileSource(pUnk, phr);
    if (!pObject && phr) *phr = E_OUTOFMEMORY;
    return pObject;
}

STDMETHODIMP CAsyncFileSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CAsyncFileSource::GetPinCount() { return m_bLoaded ? 1 : 0; }

CBasePin* CAsyncFileSource::GetPin(int n) { return (n == 0 && m_bLoaded) ? &m_pin : nullptr; }

LPAMOVIESETUP_FILTER CAsyncFileSource::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

void CAsyncFileSource::FindType(const std::u16string& path, CMediaType* pmt) {
    GUID major = MEDIATYPE_Stream, subtype = GUID_NULL;
    if (!TypeFromExtension(path, &major, &subtype) && !CCheckBytes::FindType(m_file, &major, &subtype)) {
        major = MEDIATYPE_Stream;
        subtype = GUID_NULL;
    }
    pmt->InitMediaType();
    pmt->SetType(&major);
    pmt->SetSubtype(&subtype);
}

STDMETHODIMP CAsyncFileSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pszFileName, E_POINTER);
    if (!*pszFileName) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (m_pin.IsConnected()) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    const std::u16string path(pszFileName);
    HRESULT hr = m_file.Open(path);
    if (FAILED(hr)) return hr;
    CMediaType mt;
    if (pmt) {
        hr = mt.Set(*pmt);
        if (FAILED(hr)) return hr;
    } else {
        FindType(path, &mt);
    }
    hr = m_mt.Set(mt);
    if (FAILED(hr)) return hr;
    m_fileName = path;
    if (!m_bLoaded) {
        m_bLoaded = true;
        IncrementPinVersion();
    }
    return S_OK;
}

STDMETHODIMP CAsyncFileSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    CAutoLock lock(&m_csFilter);
    if (!m_bLoaded) {
        if (pmt) std::memset(pmt, 0, sizeof(*pmt));
        return E_FAIL;
    }
    return CopyCurFile(m_fileName, &m_mt, ppszFileName, pmt);
}
