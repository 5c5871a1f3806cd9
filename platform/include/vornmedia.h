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

// The live network reader: the source filter of zksf://host[:port] URLs
// (registered as the "Source Filter" of the zksf protocol and as "Live
// Network Reader"). IFileSourceFilter::Load connects to the address and
// receives from then on; its output pin offers IAsyncReader and
// IStreamingAsyncReader over the bytes received, of which it keeps a bounded
// window (WindowSize).
DEFINE_GUID(CLSID_LiveNetworkReader, 0x3f0b6a52, 0x7c1e, 0x4d8a, 0x9e, 0x42, 0x15, 0x6b, 0xd0, 0x93, 0xa7, 0x2c);
DEFINE_GUID(IID_ILiveNetworkReader, 0x8d41c7e3, 0x25a9, 0x4f60, 0xb1, 0x7d, 0x6e, 0x02, 0xc8, 0x5f, 0x39, 0xd4);
DEFINE_GUID(LIBID_VornLiveReaderLib, 0xc2e95a17, 0x4b3d, 0x4e82, 0x8f, 0x6a, 0x91, 0x3c, 0x27, 0xe0, 0x5b, 0x68);

enum : DISPID {
    DISPID_LIVENETWORKREADER_WINDOWSIZE = 1,
    DISPID_LIVENETWORKREADER_USER = 2,
    DISPID_LIVENETWORKREADER_PASSWORD = 3,
    DISPID_LIVENETWORKREADER_SILENCELIMIT = 4,
};

// A read of a position that has left the window: the bytes there were
// received but are no longer kept. HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK).
#define LIVEREADER_E_BEFORE_WINDOW ((HRESULT)0x80070083L)
// The server sent no whole, valid packet for SilenceLimit: it fell silent or
// sends what is no stream. HRESULT_FROM_WIN32(ERROR_TIMEOUT).
#define LIVEREADER_E_SILENT ((HRESULT)0x800705B4L)
// The server closed the connection in the middle of a packet: the stream
// was cut, not ended. Reported to the graph (EC_ERRORABORT); the reads end
// after the last whole packet as at an orderly end.
// HRESULT_FROM_WIN32(ERROR_UNEXP_NET_ERR).
#define LIVEREADER_E_CUT_IN_PACKET ((HRESULT)0x8007003BL)

struct ILiveNetworkReader : public IDispatch {
    // How many of the newest received bytes stay readable, from 65536 to
    // 1073741824 (E_INVALIDARG otherwise); 33554432 (32 MiB) by default. A
    // smaller window takes effect at once, dropping the oldest bytes.
    STDMETHOD(get_WindowSize)(LONG* pVal) PURE;
    STDMETHOD(put_WindowSize)(LONG newVal) PURE;
    // The user name and password answering a server that asks for a logon;
    // they apply from the next connect (Load, or leaving Stopped). Never
    // taken from the URL. The password can be set, not read back; the
    // reader wipes it when it is replaced or the reader goes. NULL or empty
    // clears either.
    STDMETHOD(get_User)(BSTR* pVal) PURE;
    STDMETHOD(put_User)(BSTR newVal) PURE;
    STDMETHOD(put_Password)(BSTR newVal) PURE;
    // Milliseconds the reader waits for the next whole, valid packet before
    // it ends the stream with LIVEREADER_E_SILENT (reported to the graph as
    // EC_ERRORABORT), from 100 to 86400000 (E_INVALIDARG otherwise); 20000
    // by default. A change applies to the running connection at once.
    STDMETHOD(get_SilenceLimit)(LONG* pVal) PURE;
    STDMETHOD(put_SilenceLimit)(LONG newVal) PURE;
};
VORN_INTERFACE_IID(ILiveNetworkReader, IID_ILiveNetworkReader);
