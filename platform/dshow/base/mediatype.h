// CMediaType: an AM_MEDIA_TYPE that owns its format block (task memory) and
// its pUnk reference, with the helpers that filters use to build and compare
// types; and the free functions for bare AM_MEDIA_TYPE records.
//
// CMediaType adds no data and no virtual functions to AM_MEDIA_TYPE, so an
// array of either has the same layout.
#pragma once

#include "strmif.h"
#include "uuids.h"

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majortype);
    CMediaType(const AM_MEDIA_TYPE& rt, HRESULT* phr = nullptr);
    CMediaType(const CMediaType& rt, HRESULT* phr = nullptr);
    ~CMediaType();

    // A failed copy of the format block leaves the target with no format.
    CMediaType& operator=(const AM_MEDIA_TYPE& rt);
    CMediaType& operator=(const CMediaType& rt);
    HRESULT Set(const CMediaType& rt);
    HRESULT Set(const AM_MEDIA_TYPE& rt);

    // Equal types have the same major type, subtype and format type, and
    // format blocks of the same length and bytes.
    BOOL operator==(const CMediaType& rt) const;
    BOOL operator!=(const CMediaType& rt) const { return !(*this == rt); }

    BOOL IsValid() const { return majortype != GUID_NULL; }

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* ptype) { majortype = *ptype; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* ptype) { subtype = *ptype; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }
    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
    void SetSampleSize(ULONG sz);
    void SetVariableSize() { bFixedSizeSamples = FALSE; }
    void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

    ULONG FormatLength() const { return cbFormat; }
    BYTE* Format() const { return pbFormat; }
    // Replaces the format block with a copy of length bytes; FALSE (block
    // unchanged) when memory runs out.
    BOOL SetFormat(const BYTE* pFormat, ULONG length);
    void ResetFormatBuffer();
    // A format block of exactly length bytes; the old contents are lost
    // unless the length is unchanged. NULL when memory runs out (the old
    // block then stays when it is at least as long).
    BYTE* AllocFormatBuffer(ULONG length);
    // Like AllocFormatBuffer but keeps the leading bytes of the old block.
    BYTE* ReallocFormatBuffer(ULONG length);

    // Frees the format block and pUnk, then: all zero, fixed-size samples
    // of 1 byte.
    void InitMediaType();
    // TRUE when every field that ppartial specifies (not GUID_NULL) matches;
    // a specified format type also requires the same format block.
    BOOL MatchesPartial(const CMediaType* ppartial) const;
    // TRUE when the major type or the format type is GUID_NULL.
    BOOL IsPartiallySpecified() const;

private:
    // InitMediaType's values over uninitialised fields (constructors).
    void Clear();
};

// Frees the format block and releases pUnk, leaving the record's GUIDs.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// FreeMediaType, then CoTaskMemFree of the record itself; NULL is ignored.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// *pmtTarget = a deep copy of *pmtSource (target is overwritten, not freed).
// E_OUTOFMEMORY leaves the target without a format block.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
// A task-memory deep copy, or NULL.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
