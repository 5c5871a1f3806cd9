// Registration of a component's classes: the filter setup records that a
// component's factory templates carry, and the calls that write its COM
// server keys and enter its filters in the filter mapper.
#pragma once

#include "strmif.h"

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE, *PAMOVIESETUP_MEDIATYPE, *LPAMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN, *PAMOVIESETUP_PIN, *LPAMOVIESETUP_PIN;

typedef struct _AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
} AMOVIESETUP_FILTER, *PAMOVIESETUP_FILTER, *LPAMOVIESETUP_FILTER;

// Registers (or unregisters) every class of g_Templates: with bRegister the
// COM server keys first (HKCR\CLSID\{clsid}, InprocServer32 = this module,
// ThreadingModel "Both"), then every template's filter setup data in the
// DirectShow filter category through IFilterMapper2; unregistering removes
// the filters first, then the keys. The first failure is returned.
HRESULT WINAPI AMovieDllRegisterServer2(BOOL bRegister);

// One filter's entry in CLSID_LegacyAmFilterCategory: always removed first,
// then written again from the setup data when bRegister. A missing entry
// while unregistering is not a failure. NULL setup data gives S_FALSE.
HRESULT AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* const psetupdata, IFilterMapper2* pIFM2, BOOL bRegister);

// The COM server keys of one class for the module szFileName.
HRESULT AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                  LPCWSTR szThreadingModel = u"Both", LPCWSTR szServerType = u"InprocServer32");
HRESULT AMovieSetupUnregisterServer(CLSID clsServer);

// Deletes hkey\strSubKey with all its subkeys and values; a missing key is
// not a failure. E_INVALIDARG for an empty or NULL name, so that a caller's
// mistake never deletes hkey's whole tree.
HRESULT EliminateSubKey(HKEY hkey, LPCSTR strSubKey);
