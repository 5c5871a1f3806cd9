// The network multiplexer's automation interfaces: IQVNetMux1, IQVNetMux2
// derived from it and IQVNetMux derived from that, all dual. Applications
// call them through these vtables or through IDispatch with the component's
// type library QVNetMuxLib; the slot order below is the type library's member
// order and must not change.
//
// Durations are seconds as doubles, bit rates bits per second.
#pragma once

#include "oleauto.h"
#include "interfaces/vornids.h"

// The encryption of the packet stream; the value is also the mode byte of
// the key exchange (netrecords.h).
enum NetMux_Encryption : LONG {
    NetMux_Encryption_None = 0,
    NetMux_Encryption_AES_128 = 1,
    NetMux_Encryption_AES_256 = 2,
};

// DISPIDs of the type library.
enum : DISPID {
    DISPID_NETMUX_BITRATE = 1,
    DISPID_NETMUX_BITRATELIMIT = 2,
    DISPID_NETMUX_LIVESOURCE = 3,
    DISPID_NETMUX_WRITEMESSAGE = 4,
    DISPID_NETMUX_MAXQUEUEDURATION = 5,
    DISPID_NETMUX_USEENCRYPTION = 6,
    DISPID_NETMUX_ENCRYPTIONKEY = 7,
};

struct IQVNetMux1 : public IDispatch {
    // Output bits per second averaged since streaming started or the limit
    // last changed, whichever is later.
    STDMETHOD(get_BitRate)(LONG* pVal) PURE;
    // A value <= 0 writes without pacing.
    STDMETHOD(get_BitRateLimit)(LONG* pVal) PURE;
    STDMETHOD(put_BitRateLimit)(LONG newVal) PURE;
    // A live multiplexer discards what is queued at the end of the stream.
    STDMETHOD(get_LiveSource)(VARIANT_BOOL* pVal) PURE;
    STDMETHOD(put_LiveSource)(VARIANT_BOOL newVal) PURE;
    // Writes the text as a message packet into the stream.
    STDMETHOD(WriteMessage)(BSTR Message) PURE;
};
VORN_INTERFACE_IID(IQVNetMux1, IID_IQVNetMux1);

struct IQVNetMux2 : public IQVNetMux1 {
    // Queued media time at which upstream threads are held back.
    STDMETHOD(get_MaxQueueDuration)(DOUBLE* pVal) PURE;
    STDMETHOD(put_MaxQueueDuration)(DOUBLE newVal) PURE;
};
VORN_INTERFACE_IID(IQVNetMux2, IID_IQVNetMux2);

struct IQVNetMux : public IQVNetMux2 {
    // Both change only while the filter is stopped and apply from the next
    // start of streaming.
    STDMETHOD(get_UseEncryption)(NetMux_Encryption* pVal) PURE;
    STDMETHOD(put_UseEncryption)(NetMux_Encryption newVal) PURE;
    STDMETHOD(get_EncryptionKey)(BSTR* pVal) PURE;
    STDMETHOD(put_EncryptionKey)(BSTR newVal) PURE;
};
VORN_INTERFACE_IID(IQVNetMux, IID_IQVNetMux);
