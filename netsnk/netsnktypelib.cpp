// The type library QVNetSnkLib, compiled into the component: the enumeration
// NetSnk_Encryption, the dual interfaces IQVNetSnk1, IQVNetSnk2, IQVNetSnk
// and IQVNetSnkConnection, and the coclass QVNetSnk. LoadTypeLib of the
// component's file finds it.
#include "interfaces/qvnetsnk.h"
#include "interfaces/qvnetsnkconnection.h"
#include "typelib.h"

namespace {

namespace tl = vorn::typelib;

// Dispatch IDs 1 to 21 of IQVNetSnk1. RequireLogin's getter and setter share ID 13 because they
// are the two accessors of one property. Each list gives the parameter names in the method's
// order, ending with the out value where there is one.
constexpr tl::MemberDesc kSnk1Members[] = {
    tl::PropGet<&IQVNetSnk1::get_ConnectionCount>(1, u"ConnectionCount", {u"pVal"}),
    tl::PropGet<&IQVNetSnk1::get_FirstConnection>(2, u"FirstConnection", {u"pVal"}),
    tl::PropGet<&IQVNetSnk1::get_LastConnection>(3, u"LastConnection", {u"pVal"}),
    tl::Method<&IQVNetSnk1::CloseAll>(4, u"CloseAll", {}),
    tl::Method<&IQVNetSnk1::FindConnection>(5, u"FindConnection", {u"ID", u"pVal"}),
    tl::PropGet<&IQVNetSnk1::get_ConnectionVersion>(6, u"ConnectionVersion", {u"pVal"}),
    tl::PropGet<&IQVNetSnk1::get_RestrictionCount>(7, u"RestrictionCount", {u"pVal"}),
    tl::Method<&IQVNetSnk1::AddRestriction>(8, u"AddRestriction", {u"Address", u"pVal"}),
    tl::Method<&IQVNetSnk1::RemoveRestriction>(9, u"RemoveRestriction", {u"index"}),
    tl::Method<&IQVNetSnk1::GetRestriction>(10, u"GetRestriction", {u"index", u"pVal"}),
    tl::Method<&IQVNetSnk1::FindRestriction>(11, u"FindRestriction", {u"Address", u"pVal"}),
    tl::Method<&IQVNetSnk1::RemoveAllRestrictions>(12, u"RemoveAllRestrictions", {}),
    tl::PropGet<&IQVNetSnk1::get_RequireLogin>(13, u"RequireLogin", {tl::Bool(u"pVal")}),
    tl::PropPut<&IQVNetSnk1::put_RequireLogin>(13, u"RequireLogin", {tl::Bool(u"newVal")}),
    tl::PropGet<&IQVNetSnk1::get_UserCount>(14, u"UserCount", {u"pVal"}),
    tl::Method<&IQVNetSnk1::AddUser>(15, u"AddUser", {u"Username", u"Password", u"pVal"}),
    tl::Method<&IQVNetSnk1::RemoveUser>(16, u"RemoveUser", {u"index"}),
    tl::Method<&IQVNetSnk1::GetUsername>(17, u"GetUsername", {u"index", u"pVal"}),
    tl::Method<&IQVNetSnk1::GetPassword>(18, u"GetPassword", {u"index", u"pVal"}),
    tl::Method<&IQVNetSnk1::SetPassword>(19, u"SetPassword", {u"index", u"newVal"}),
    tl::Method<&IQVNetSnk1::FindUser>(20, u"FindUser", {u"Username", u"pVal"}),
    tl::Method<&IQVNetSnk1::RemoveAllUsers>(21, u"RemoveAllUsers", {}),
};

// The IDs continue at 22 rather than restarting, because IQVNetSnk2 derives from IQVNetSnk1 (see
// kSnk2 below). A dispatch client calling through IQVNetSnk2 sees both member sets, so the IDs
// must stay unique across the chain.
constexpr tl::MemberDesc kSnk2Members[] = {
    tl::PropGet<&IQVNetSnk2::get_LastConnectionID>(22, u"LastConnectionID", {u"pID"}),
    tl::Method<&IQVNetSnk2::GetFastestQueueDuration>(23, u"GetFastestQueueDuration", {u"pValue"}),
};

// ID 24 follows on from IQVNetSnk2's last ID, 23, for the same reason: IQVNetSnk inherits every
// member of IQVNetSnk1 and IQVNetSnk2.
constexpr tl::MemberDesc kSnkMembers[] = {
    tl::PropGet<&IQVNetSnk::get_UseEncryption>(24, u"UseEncryption", {u"pVal"}),
    tl::PropPut<&IQVNetSnk::put_UseEncryption>(24, u"UseEncryption", {u"newVal"}),
};

// IQVNetSnkConnection derives straight from IDispatch and not from the sink chain, so its IDs
// start again at 1 without clashing with the sink's.
constexpr tl::MemberDesc kConnectionMembers[] = {
    tl::PropGet<&IQVNetSnkConnection::get_PrevConnection>(1, u"PrevConnection", {u"pVal"}),
    tl::PropGet<&IQVNetSnkConnection::get_NextConnection>(2, u"NextConnection", {u"pVal"}),
    tl::PropGet<&IQVNetSnkConnection::get_ID>(3, u"ID", {u"pVal"}),
    tl::PropGet<&IQVNetSnkConnection::get_Username>(4, u"Username", {u"pVal"}),
    tl::PropGet<&IQVNetSnkConnection::get_Address>(5, u"Address", {u"pVal"}),
    tl::PropGet<&IQVNetSnkConnection::get_Enabled>(6, u"Enabled", {tl::Bool(u"pVal")}),
    tl::PropPut<&IQVNetSnkConnection::put_Enabled>(6, u"Enabled", {tl::Bool(u"newVal")}),
    tl::PropGet<&IQVNetSnkConnection::get_Connected>(7, u"Connected", {tl::Bool(u"pVal")}),
    tl::Method<&IQVNetSnkConnection::Close>(8, u"Close", {}),
};

// The base named in each Interface call forms the chain IDispatch, then IQVNetSnk1, then
// IQVNetSnk2, then IQVNetSnk. Changing a base here would need the member IDs renumbered so they do
// not collide.
constexpr tl::InterfaceDesc kSnk1 = tl::Interface<IQVNetSnk1, IDispatch>(u"IQVNetSnk1", kSnk1Members);
constexpr tl::InterfaceDesc kSnk2 = tl::Interface<IQVNetSnk2, IQVNetSnk1>(u"IQVNetSnk2", kSnk2Members);
constexpr tl::InterfaceDesc kSnk = tl::Interface<IQVNetSnk, IQVNetSnk2>(u"IQVNetSnk", kSnkMembers);
constexpr tl::InterfaceDesc kConnection =
    tl::Interface<IQVNetSnkConnection, IDispatch>(u"IQVNetSnkConnection", kConnectionMembers);

// The values come from the C++ enumerators themselves, so the library cannot disagree with the
// header about their numbers.
constexpr tl::EnumValueDesc kEncryptionValues[] = {
    {u"NetSnk_Encryption_None", NetSnk_Encryption_None},
    {u"NetSnk_Encryption_RC4", NetSnk_Encryption_RC4},
};
constexpr tl::EnumDesc kEncryption = tl::Enum(u"NetSnk_Encryption", kEncryptionValues);

// The coclass lists only IQVNetSnk, as its default interface. Because IQVNetSnk derives from the
// other two sink interfaces, a client reaches all 24 sink members through it.
constexpr tl::CoClassImplDesc kCoClassImpls[] = {
    {IID_IQVNetSnk, IMPLTYPEFLAG_FDEFAULT},
};
constexpr tl::CoClassDesc kCoClass =
    tl::CoClass(CLSID_QVNetSnk, u"QVNetSnk", kCoClassImpls, u"VORN Network Sink (2.0)");

// A descriptor that is not listed in kTypes is not part of the library, even if it is defined
// above.
constexpr tl::TypeEntry kTypes[] = {
    tl::Entry(kEncryption), tl::Entry(kConnection), tl::Entry(kSnk1),
    tl::Entry(kSnk2),       tl::Entry(kSnk),        tl::Entry(kCoClass),
};

// The library is version 1.0 under LIBID_QVNetSnkLib; these are the values read back when the type
// library is later unregistered.
constexpr tl::LibraryDesc kLibrary =
    tl::Library(LIBID_QVNetSnkLib, 1, 0, u"QVNetSnkLib", kTypes, u"VORN Network Sink (2.0) Library");

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);
