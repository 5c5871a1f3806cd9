// CAsyncFileSource: the asynchronous file source, "File Source (Async.)"
// (CLSID_AsyncReader). IFileSourceFilter::Load opens a file and gives the
// filter its one output pin (before Load it has none); downstream filters
// pull the file's bytes through the pin's IAsyncReader.
//
// The pin's media type, in this order:
// 1. the type given to Load;
// 2. the extension's "Media Type" and "Subtype" values under
//    HKCR\Media Type\Extensions\<.ext> (the subtype GUID_NULL when absent);
// 3. the first subtype whose check bytes match the file (CCheckBytes);
// 4. MEDIATYPE_Stream with subtype GUID_NULL.
// Types found in the registry have fixed-size samples of 1 byte and no
// format block.
//
// Locking: m_csFilter is the filter lock (also the pin's), outermost; under
// it come the pin's read queue lock and then the file's lock.
#pragma once

#include <atomic>
#include <string>

#include "platform/dshow/runtime/asyncoutputpin.h"
#include "platform/dshow/runtime/sourcefile.h"
#include "streams.h"

class CAsyncFileSource : public CBaseFilter, public IFileSourceFilter {
public:
    CAsyncFileSource(LPUNKNOWN pUnk, HRESULT* phr);

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    // What DllRegisterServer enters in the filter category.
    static const AMOVIESETUP_FILTER kSetup;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    LPAMOVIESETUP_FILTER GetSetupData() override;

    // IFileSourceFilter. Load: E_POINTER for no name, E_INVALIDARG for an
    // empty one, VFW_E_ALREADY_CONNECTED while the pin is connected,
    // VFW_E_NOT_STOPPED unless stopped, the open's failure (the file loaded
    // before, if any, stays). A later Load replaces the file.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    // E_FAIL with *ppszFileName NULL before a file is loaded.
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // The loaded file's type; read under the filter lock.
    const CMediaType& OutputType() const { return m_mt; }

private:
    void FindType(const std::u16string& path, CMediaType* pmt);

    // The filter lock, shared with the pin; outermost.
    CCritSec m_csFilter;
    CSourceFile m_file;
    CAsyncOutputPin m_pin;
    // Written under m_csFilter; read without it by GetPinCount.
    std::atomic<bool> m_bLoaded{false};
    std::u16string m_fileName;
    CMediaType m_mt;
};
