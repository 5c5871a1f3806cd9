#include "filtercommon/filtermodule.h"

HMODULE g_hFilterModule = NULL;

HRESULT GetFilterModuleFileName(HMODULE hModule, WCHAR (&wszPath)[kcchFilterModulePath]) {
    wszPath[0] = 0;
    char szPath[kcchFilterModulePath];
    DWORD cch = GetModuleFileNameA(hModule, szPath, kcchFilterModulePath);
    // A cut name would name another file.
    if (cch == 0 || cch >= kcchFilterModulePath) {
        return (HRESULT)(0x80070000u | (GetLastError() & 0xFFFF));
    }
    // UTF-8 never needs more UTF-16 units than bytes, so the name fits.
    if (MultiByteToWideChar(CP_ACP, 0, szPath, (int)cch + 1, wszPath, (int)kcchFilterModulePath) == 0) {
        return (HRESULT)(0x80070000u | (GetLastError() & 0xFFFF));
    }
    return S_OK;
}
