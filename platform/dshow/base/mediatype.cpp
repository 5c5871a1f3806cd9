/*
 * Keeps AM_MEDIA_TYPE records that own a task-memory format block and a counted pUnk reference.
 * CopyMediaType is the deep copy that CreateMediaType, the CMediaType constructors and Set build
 * on, and FreeMediaType is its inverse, used by the destructor, Set and InitMediaType. Each
 * CMediaType constructor starts with Clear, so no path leaves fields uninitialised before a copy
 * or a free.
 */
#include "platform/dshow/base/mediatype.h"

#include <cstring>

#include "platform/dshow/base/unknown.h"

// The GUIDs and sample fields are left as they are so the record can be refilled; a second call
// finds NULL pointers and does nothing more.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
    CheckPointer(pmtTarget, E_POINTER);
    CheckPointer(pmtSource, E_POINTER);
    if (pmtTarget == pmtSource) return S_OK;
    *pmtTarget = *pmtSource;
    // After the struct assignment the target shares the source's block; clearing it before the
    // allocation means a failure never leaves two records pointing at one block.
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
    if (pmtSource->cbFormat != 0) {
        // A length without a block is a broken record: copy no format.
        if (!pmtSource->pbFormat) return E_POINTER;
        BYTE* pb = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (!pb) return E_OUTOFMEMORY;
        std::memcpy(pb, pmtSource->pbFormat, pmtSource->cbFormat);
        pmtTarget->pbFormat = pb;
        pmtTarget->cbFormat = pmtSource->cbFormat;
    }
    if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
    if (!pSrc) return nullptr;
    // The record is raw task memory; CopyMediaType's struct assignment fills every field before
    // anything reads it.
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt) return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        FreeMediaType(*pmt);
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

CMediaType::CMediaType() { Clear(); }

CMediaType::CMediaType(const GUID* type) {
    Clear();
    majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr) {
    Clear();
    HRESULT hr = CopyMediaType(this, &rt);
    if (FAILED(hr) && phr) *phr = hr;
}

CMediaType::CMediaType(const CMediaType& rt, HRESULT* phr) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(rt), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& rt) {
    Set(rt);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& rt) {
    Set(rt);
    return *this;
}

HRESULT CMediaType::Set(const CMediaType& rt) { return Set(static_cast<const AM_MEDIA_TYPE&>(rt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& rt) {
    // Without this check FreeMediaType would destroy the source's own block before the copy reads
    // it.
    if (&rt == this) return S_OK;
    FreeMediaType(*this);
    return CopyMediaType(this, &rt);
}

BOOL CMediaType::operator==(const CMediaType& rt) const {
    // pUnk and the sample-size and compression fields are not compared: two types that differ only
    // in lSampleSize are equal, and two types with cbFormat 0 are equal whatever their format
    // pointers.
    return majortype == rt.majortype && subtype == rt.subtype && formattype == rt.formattype &&
           cbFormat == rt.cbFormat &&
           (cbFormat == 0 || (pbFormat && rt.pbFormat && std::memcmp(pbFormat, rt.pbFormat, cbFormat) == 0));
}

void CMediaType::SetSampleSize(ULONG sz) {
    if (sz == 0) {
        // lSampleSize keeps its old value, but GetSampleSize then reports 0.
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = sz;
    }
}

BOOL CMediaType::SetFormat(const BYTE* pFormat, ULONG length) {
    if (length && !pFormat) return FALSE;
    if (length == 0) {
        ResetFormatBuffer();
        return TRUE;
    }
    // The new block is made before the old one is freed, so a failed allocation keeps the old
    // format.
    BYTE* pb = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!pb) return FALSE;
    std::memcpy(pb, pFormat, length);
    if (pbFormat) CoTaskMemFree(pbFormat);
    pbFormat = pb;
    cbFormat = length;
    return TRUE;
}

void CMediaType::ResetFormatBuffer() {
    if (pbFormat) CoTaskMemFree(pbFormat);
    cbFormat = 0;
    pbFormat = nullptr;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
    if (length == 0) return nullptr;
    // A same-length request reuses the block without clearing its bytes.
    if (cbFormat == length && pbFormat) return pbFormat;
    BYTE* pb = static_cast<BYTE*>(CoTaskMemAlloc(length));
    // cbFormat is not changed here: with a 100-byte block, a failed request for 40 returns the
    // 100-byte block and FormatLength still reports 100.
    if (!pb) return (length <= cbFormat) ? pbFormat : nullptr;
    if (pbFormat) CoTaskMemFree(pbFormat);
    cbFormat = length;
    pbFormat = pb;
    return pb;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
    if (length == 0) return nullptr;
    if (cbFormat == length && pbFormat) return pbFormat;
    BYTE* pb = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!pb) return (length <= cbFormat) ? pbFormat : nullptr;
    if (pbFormat) {
        // Copies the shorter of the two lengths: 100 to 40 keeps the first 40 bytes, 40 to 100
        // keeps 40 and leaves 60 uninitialised.
        std::memcpy(pb, pbFormat, cbFormat < length ? cbFormat : length);
        CoTaskMemFree(pbFormat);
    }
    cbFormat = length;
    pbFormat = pb;
    return pb;
}

void CMediaType::InitMediaType() {
    FreeMediaType(*this);
    Clear();
}

void CMediaType::Clear() {
    // Pointers are zeroed without being freed, so this is only for fresh fields or after
    // FreeMediaType, as InitMediaType does.
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
    // GUID_NULL in ppartial is a wildcard: a partial type with only a major type set matches any
    // subtype and format.
    if (ppartial->majortype != GUID_NULL && majortype != ppartial->majortype) return FALSE;
    if (ppartial->subtype != GUID_NULL && subtype != ppartial->subtype) return FALSE;
    // The format block is compared only when ppartial names a format type.
    if (ppartial->formattype != GUID_NULL) {
        if (formattype != ppartial->formattype) return FALSE;
        if (cbFormat != ppartial->cbFormat) return FALSE;
        if (cbFormat != 0 &&
            (!pbFormat || !ppartial->pbFormat || std::memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0))
            return FALSE;
    }
    return TRUE;
}

// The subtype is not considered here.
BOOL CMediaType::IsPartiallySpecified() const { return majortype == GUID_NULL || formattype == GUID_NULL; }
