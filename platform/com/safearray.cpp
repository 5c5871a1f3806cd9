// SAFEARRAY: a descriptor with its bounds, preceded by a hidden 16-byte
// header whose last four bytes hold the element VARTYPE (as Windows keeps
// it for FADF_HAVEVARTYPE), and one data block of all elements with the
// first dimension varying fastest.
//
// psa->rgsabound lists the dimensions in reverse: rgsabound[cDims - 1] is
// dimension 1. Index vectors list dimension 1 first.
#include <cstdlib>
#include <new>

#include "platform/com/cominternal.h"
#include "platform/com/variantvalue.h"

namespace {

// The hidden header before each descriptor that Allocate makes; its last four bytes, right before
// the descriptor, hold the element VARTYPE as a 32-bit value.
constexpr size_t kHeaderBytes = 16;
// Windows allows at most 65535 locks; the count lives in a ULONG.
constexpr ULONG kMaxLocks = 0xFFFF;
// One array of ours never needs more; a larger request is a bad argument,
// not a reason to exhaust memory.
constexpr uint64_t kMaxDataBytes = uint64_t(1) << 31;
// Also sizes the bounds buffer on SafeArrayCopy's stack, so both must agree on it.
constexpr UINT kMaxDims = 64;

// FADF_HAVEVARTYPE always, plus the flag for element types that own resources; ElementType reads
// those flags only when FADF_HAVEVARTYPE is absent.
USHORT FeaturesFor(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_VARIANT:
            return FADF_HAVEVARTYPE | FADF_VARIANT;
        case VT_UNKNOWN:
            return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_HAVEVARTYPE | FADF_DISPATCH;
        default:
            return FADF_HAVEVARTYPE;
    }
}

// SAFEARRAY already contains one bound, so only cDims - 1 more are added; with cDims 3 the
// descriptor grows by two bounds. Allocate checks cDims is at least 1 first.
size_t DescriptorBytes(UINT cDims) { return sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND); }

uint8_t* HeaderOf(SAFEARRAY* psa) { return reinterpret_cast<uint8_t*>(psa) - kHeaderBytes; }

VARTYPE StoredVartype(SAFEARRAY* psa) {
    uint32_t vt;
    std::memcpy(&vt, HeaderOf(psa) + kHeaderBytes - 4, sizeof(vt));
    return VARTYPE(vt);
}

// The element type, from the header or, for arrays that did not come from
// SafeArrayCreate, from the feature flags.
VARTYPE ElementType(SAFEARRAY* psa) {
    if (psa->fFeatures & FADF_HAVEVARTYPE) return StoredVartype(psa);
    if (psa->fFeatures & FADF_BSTR) return VT_BSTR;
    if (psa->fFeatures & FADF_VARIANT) return VT_VARIANT;
    if (psa->fFeatures & FADF_DISPATCH) return VT_DISPATCH;
    if (psa->fFeatures & FADF_UNKNOWN) return VT_UNKNOWN;
    return VT_EMPTY;
}

uint64_t ElementCount(SAFEARRAY* psa) {
    uint64_t count = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) count *= psa->rgsabound[i].cElements;
    return count;
}

// Allocates a descriptor with the bounds given (dimension 1 first) and
// zeroed data.
SAFEARRAY* Allocate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
    const size_t elementSize = vorn::com::ValueSize(vt);
    if (elementSize == 0 || cDims == 0 || cDims > kMaxDims || !bounds) return nullptr;
    uint64_t bytes = elementSize;
    // The byte count is checked after each multiply, so it is at most 2^31 before the next factor;
    // a factor is a ULONG below 2^32, so the product stays under 2^63 and cannot overflow
    // uint64_t.
    for (UINT i = 0; i < cDims; ++i) {
        bytes *= bounds[i].cElements;
        if (bytes > kMaxDataBytes) return nullptr;
    }
    // calloc zeroes the header and descriptor, so pvData starts null and every field not set below
    // is 0.
    auto* block = static_cast<uint8_t*>(std::calloc(1, kHeaderBytes + DescriptorBytes(cDims)));
    if (!block) return nullptr;
    const uint32_t storedVt = vt;
    std::memcpy(block + kHeaderBytes - 4, &storedVt, sizeof(storedVt));
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeaderBytes);
    psa->cDims = USHORT(cDims);
    psa->fFeatures = FeaturesFor(vt);
    psa->cbElements = ULONG(elementSize);
    psa->cLocks = 0;
    // Stores bounds in reverse: for bounds {3, 0} and {4, 1}, rgsabound[1] gets {3, 0} (dimension
    // 1) and rgsabound[0] gets {4, 1}.
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = bounds[i];
    // An array with an empty dimension keeps pvData null; on a failed data allocation the whole
    // header block is freed, which also frees the descriptor.
    if (bytes > 0) {
        psa->pvData = std::calloc(1, bytes);
        if (!psa->pvData) {
            std::free(block);
            return nullptr;
        }
    }
    return psa;
}

// Column-major offset: with dimension 1 of 3 elements from 0 and dimension 2 of 4 elements from 1,
// indices {2, 3} give relatives 2 and 2, element 2 + 2 * 3 = 8, byte offset 8 * cbElements.
// Subtraction is in int64_t so no bound overflows LONG.
HRESULT ElementOffset(SAFEARRAY* psa, const LONG* indices, size_t* offset) {
    if (!indices) return E_INVALIDARG;
    uint64_t element = 0;
    uint64_t stride = 1;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - 1 - d];
        const int64_t relative = int64_t(indices[d]) - bound.lLbound;
        if (relative < 0 || uint64_t(relative) >= bound.cElements) return DISP_E_BADINDEX;
        element += uint64_t(relative) * stride;
        stride *= bound.cElements;
    }
    *offset = size_t(element * psa->cbElements);
    return S_OK;
}

bool OwnsElements(VARTYPE vt) { return vt == VT_BSTR || vt == VT_VARIANT || vt == VT_UNKNOWN || vt == VT_DISPATCH; }

}  // namespace

VORNAPI SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    return Allocate(vt, cDims, rgsabound);
}

VORNAPI SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound = {cElements, lLbound};
    return Allocate(vt, 1, &bound);
}

// Refuses while any lock is held; otherwise clears each owned element (BSTR, VARIANT or interface)
// before freeing the data, then frees the header block that holds the descriptor.
VORNAPI HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (__atomic_load_n(&psa->cLocks, __ATOMIC_SEQ_CST) > 0) return DISP_E_ARRAYISLOCKED;
    const VARTYPE vt = ElementType(psa);
    if (psa->pvData && OwnsElements(vt)) {
        const uint64_t count = ElementCount(psa);
        auto* data = static_cast<uint8_t*>(psa->pvData);
        for (uint64_t i = 0; i < count; ++i) vorn::com::ClearValue(vt, data + i * psa->cbElements);
    }
    std::free(psa->pvData);
    std::free(HeaderOf(psa));
    return S_OK;
}

// *ppsaOut is cleared first so every failure leaves it null; a null source copies to null with
// S_OK.
VORNAPI HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    const VARTYPE vt = ElementType(psa);
    SAFEARRAYBOUND bounds[kMaxDims];
    if (psa->cDims == 0 || psa->cDims > kMaxDims) return E_INVALIDARG;
    // Bounds go back to dimension-1-first order because Allocate reverses them again.
    for (USHORT d = 0; d < psa->cDims; ++d) bounds[d] = psa->rgsabound[psa->cDims - 1 - d];
    SAFEARRAY* copy = Allocate(vt, psa->cDims, bounds);
    if (!copy) return vorn::com::ValueSize(vt) ? E_OUTOFMEMORY : E_INVALIDARG;
    const uint64_t count = ElementCount(psa);
    auto* from = static_cast<const uint8_t*>(psa->pvData);
    auto* to = static_cast<uint8_t*>(copy->pvData);
    // A source without data copies no elements; on a failed element the partial copy is destroyed,
    // clearing the elements already duplicated.
    for (uint64_t i = 0; i < count && from; ++i) {
        HRESULT hr = vorn::com::DuplicateValue(vt, from + i * psa->cbElements, to + i * copy->cbElements);
        if (FAILED(hr)) {
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

VORNAPI HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // Increments first and undoes it past 65535, so concurrent lockers never leave the count above
    // the limit.
    if (__atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_SEQ_CST) > kMaxLocks) {
        __atomic_sub_fetch(&psa->cLocks, 1, __ATOMIC_SEQ_CST);
        return E_UNEXPECTED;
    }
    return S_OK;
}

VORNAPI HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    // Compare-and-swap loop: a failed exchange reloads locks and the count is rechecked for 0 each
    // time, so concurrent unlocks can never take it below zero.
    ULONG locks = __atomic_load_n(&psa->cLocks, __ATOMIC_SEQ_CST);
    do {
        if (locks == 0) return E_UNEXPECTED;
    } while (!__atomic_compare_exchange_n(&psa->cLocks, &locks, locks - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return S_OK;
}

// Each successful call holds one lock, which SafeArrayUnaccessData drops; until then
// SafeArrayDestroy returns DISP_E_ARRAYISLOCKED. On failure *ppvData is null.
VORNAPI HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    *ppvData = SUCCEEDED(hr) ? psa->pvData : nullptr;
    return hr;
}

VORNAPI HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

VORNAPI UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

VORNAPI UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

VORNAPI HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    const VARTYPE vt = ElementType(psa);
    if (vt == VT_EMPTY) return E_INVALIDARG;
    *pvt = vt;
    return S_OK;
}

VORNAPI HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    // nDim counts from 1 and dimension 1 is stored last: with cDims 2, nDim 1 reads rgsabound[1].
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

VORNAPI HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - nDim];
    *plUbound = LONG(int64_t(bound.lLbound) + int64_t(bound.cElements) - 1);
    return S_OK;
}

// Takes no lock itself; the pointer is usable only while the array lives, and SafeArrayDestroy
// refuses while a SafeArrayLock is held.
VORNAPI HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    size_t offset = 0;
    HRESULT hr = ElementOffset(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    *ppvData = static_cast<uint8_t*>(psa->pvData) + offset;
    return S_OK;
}

VORNAPI HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa) return E_INVALIDARG;
    const VARTYPE vt = ElementType(psa);
    // A BSTR element may be NULL, every other value must be given.
    if (!pv && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH) return E_INVALIDARG;
    size_t offset = 0;
    HRESULT hr = ElementOffset(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    // The element is written under a lock, so SafeArrayDestroy fails rather than freeing the data
    // meanwhile.
    hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    void* element = static_cast<uint8_t*>(psa->pvData) + offset;
    switch (vt) {
        case VT_BSTR: {
            // The caller passes the BSTR itself, not a pointer to it.
            BSTR text = static_cast<BSTR>(pv);
            // The new copy is made before the old element is cleared, so on E_OUTOFMEMORY the
            // element keeps its old string.
            BSTR copy = text ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text)) : nullptr;
            if (text && !copy) {
                hr = E_OUTOFMEMORY;
                break;
            }
            vorn::com::ClearValue(vt, element);
            std::memcpy(element, &copy, sizeof(copy));
            break;
        }
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            // So do interfaces.
            auto* object = static_cast<IUnknown*>(pv);
            // AddRef comes before the old element is released, so storing the pointer the element
            // already holds cannot drop its count to zero.
            if (object) object->AddRef();
            vorn::com::ClearValue(vt, element);
            std::memcpy(element, &object, sizeof(object));
            break;
        }
        case VT_VARIANT:
            // VariantCopy clears the VARIANT already in the element before storing the copy.
            hr = VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
            break;
        default:
            std::memcpy(element, pv, psa->cbElements);
            break;
    }
    SafeArrayUnlock(psa);
    return hr;
}

VORNAPI HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !pv) return E_INVALIDARG;
    const VARTYPE vt = ElementType(psa);
    size_t offset = 0;
    HRESULT hr = ElementOffset(psa, rgIndices, &offset);
    if (FAILED(hr)) return hr;
    hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    const void* element = static_cast<const uint8_t*>(psa->pvData) + offset;
    // Owning types go through DuplicateValue, as SafeArrayCopy does for each element; other types
    // are copied as cbElements raw bytes.
    if (OwnsElements(vt))
        hr = vorn::com::DuplicateValue(vt, element, pv);
    else
        std::memcpy(pv, element, psa->cbElements);
    SafeArrayUnlock(psa);
    return hr;
}
