/*
 * Copies the name into task memory first, then the kept type, and frees the name copy again if the
 * type copy fails.
 */
#include "platform/dshow/base/curfile.h"

#include <cstring>

#include "platform/dshow/base/mediatype.h"

HRESULT CopyCurFile(std::u16string_view name, const AM_MEDIA_TYPE* pmtKept, LPOLESTR* ppszFileName,
                    AM_MEDIA_TYPE* pmt) {
    *ppszFileName = nullptr;
    // Zeroed before the allocation, so an out-of-memory return leaves *pmt empty.
    if (pmt) std::memset(pmt, 0, sizeof(*pmt));
    const size_t cch = name.size();
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((cch + 1) * sizeof(WCHAR)));
    if (!copy) return E_OUTOFMEMORY;
    if (cch) std::memcpy(copy, name.data(), cch * sizeof(WCHAR));
    copy[cch] = 0;
    if (pmt && pmtKept) {
        HRESULT hr = CopyMediaType(pmt, pmtKept);
        if (FAILED(hr)) {
            CoTaskMemFree(copy);
            return hr;
        }
    }
    *ppszFileName = copy;
    return S_OK;
}
