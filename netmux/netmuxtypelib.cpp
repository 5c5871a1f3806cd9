// The type library QVNetMuxLib, compiled into the component: the enumeration
// NetMux_Encryption, the dual interfaces IQVNetMux1, IQVNetMux2 and IQVNetMux,
// and the coclass QVNetMux. LoadTypeLib of the component's file finds it.
#include "interfaces/qvnetmux.h"
#include "typelib.h"

namespace {

namespace tl = vorn::typelib;

constexpr tl::MemberDesc kMux1Members[] = {
    tl::PropGet<&IQVNetMux1::get_BitRate>(DISPID_NETMUX_BITRATE, u"BitRate", {u"pVal"}),
    tl::PropGet<&IQVNetMux1::get_BitRateLimit>(DISPID_NETMUX_BITRATELIMIT, u"BitRateLimit", {u"pVal"}),
    tl::PropPut<&IQVNetMux1::put_BitRateLimit>(DISPID_NETMUX_BITRATELIMIT, u"BitRateLimit", {u"newVal"}),
    tl::PropGet<&IQVNetMux1::get_LiveSource>(DISPID_NETMUX_LIVESOURCE, u"LiveSource", {tl::Bool(u"pVal")}),
    tl::PropPut<&IQVNetMux1::put_LiveSource>(DISPID_NETMUX_LIVESOURCE, u"LiveSource", {tl::Bool(u"newVal")}),
    tl::Method<&IQVNetMux1::WriteMessage>(DISPID_NETMUX_WRITEMESSAGE, u"WriteMessage", {u"Message"}),
};

constexpr tl::MemberDesc kMux2Members[] = {
    tl::PropGet<&IQVNetMux2::get_MaxQueueDuration>(DISPID_NETMUX_MAXQUEUEDURATION, u"MaxQueueDuration", {u"pVal"}),
    tl::PropPut<&IQVNetMux2::put_MaxQueueDuration>(DISPID_NETMUX_MAXQUEUEDURATION, u"MaxQueueDuration", {u"newVal"}),
};

constexpr tl::MemberDesc kMuxMembers[] = {
    tl::PropGet<&IQVNetMux::get_UseEncryption>(DISPID_NETMUX_USEENCRYPTION, u"UseEncryption", {u"pVal"}),
    tl::PropPut<&IQVNetMux::put_UseEncryption>(DISPID_NETMUX_USEENCRYPTION, u"UseEncryption", {u"newVal"}),
    tl::PropGet<&IQVNetMux::get_EncryptionKey>(DISPID_NETMUX_ENCRYPTIONKEY, u"EncryptionKey", {u"pVal"}),
    tl::PropPut<&IQVNetMux::put_EncryptionKey>(DISPID_NETMUX_ENCRYPTIONKEY, u"EncryptionKey", {u"newVal"}),
};

constexpr tl::InterfaceDesc kMux1 = tl::Interface<IQVNetMux1, IDispatch>(u"IQVNetMux1", kMux1Members);
constexpr tl::InterfaceDesc kMux2 = tl::Interface<IQVNetMux2, IQVNetMux1>(u"IQVNetMux2", kMux2Members);
constexpr tl::InterfaceDesc kMux = tl::Interface<IQVNetMux, IQVNetMux2>(u"IQVNetMux", kMuxMembers);

constexpr tl::EnumValueDesc kEncryptionValues[] = {
    {u"NetMux_Encryption_None", NetMux_Encryption_None},
    {u"NetMux_Encryption_AES_128", NetMux_Encryption_AES_128},
    {u"NetMux_Encryption_AES_256", NetMux_Encryption_AES_256},
};
constexpr tl::EnumDesc kEncryption = tl::Enum(u"NetMux_Encryption", kEncryptionValues);

constexpr tl::CoClassImplDesc kCoClassImpls[] = {
    {IID_IQVNetMux, IMPLTYPEFLAG_FDEFAULT},
};
constexpr tl::CoClassDesc kCoClass =
    tl::CoClass(CLSID_QVNetMux, u"QVNetMux", kCoClassImpls, u"VORN Network Multiplexer (2.0)");

constexpr tl::TypeEntry kTypes[] = {
    tl::Entry(kEncryption), tl::Entry(kMux1), tl::Entry(kMux2), tl::Entry(kMux), tl::Entry(kCoClass),
};

constexpr tl::LibraryDesc kLibrary =
    tl::Library(LIBID_QVNetMuxLib, 1, 0, u"QVNetMuxLib", kTypes, u"VORN Network Multiplexer (2.0) Library");

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);
