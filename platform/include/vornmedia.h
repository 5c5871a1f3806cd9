// Identifiers and automation interfaces of the media components (the
// compressed sources built on FFmpeg's libraries), for applications and
// tests that create them by class identifier.
#pragma once

#include "oleauto.h"

// The media file source: an IFileSourceFilter that offers every H.264, AAC,
// MP3 and PCM stream of a media file as compressed samples on a pin of its
// own, registered as "Media File Source".
DEFINE_GUID(CLSID_MediaFileSource, 0x917c204d, 0xb942, 0x43f2, 0xa5, 0x9a, 0xed, 0x6c, 0x82, 0x93, 0x7e, 0xb9);
DEFINE_GUID(IID_IMediaFileSource, 0x44c0c9a8, 0x80bb, 0x4b82, 0x86, 0x32, 0xae, 0xef, 0x2e, 0xd8, 0x1d, 0x34);
DEFINE_GUID(LIBID_VornMediaSourceLib, 0xe7019474, 0x529c, 0x4631, 0xa1, 0x0d, 0xe2, 0x8c, 0x91, 0x2f, 0x94, 0x47);

enum : DISPID {
    DISPID_MEDIAFILESOURCE_LIVE = 1,
};

struct IMediaFileSource : public IDispatch {
    // 1: samples leave no earlier than their start time on the graph's
    // clock, as from a live encoder; 0 (the default): as fast as downstream
    // takes them. Put accepts only 0 and 1 (E_INVALIDARG) and only while the
    // filter is stopped (VFW_E_WRONG_STATE).
    STDMETHOD(get_Live)(LONG* pVal) PURE;
    STDMETHOD(put_Live)(LONG newVal) PURE;
};
VORN_INTERFACE_IID(IMediaFileSource, IID_IMediaFileSource);
