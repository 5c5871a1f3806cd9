// The type library QVNetDmxLib, compiled into the component: the dual
// interfaces IQVNetDmx1 and IQVNetDmx, the security manager's interface with
// its registration enumeration, and the two coclasses. LoadTypeLib of the
// component's file finds it.
#include "interfaces/qvnetdmx.h"
#include "typelib.h"

namespace {

namespace tl = vorn::typelib;

// Members of IQVNetDmx1. OutputFileName's getter and setter share one DISPID, which makes them one
// read-write property.
constexpr tl::MemberDesc kDmx1Members[] = {
    tl::PropGet<&IQVNetDmx1::get_BitRate>(DISPID_NETDMX_BITRATE, u"BitRate", {u"pVal"}),
    tl::Method<&IQVNetDmx1::ReadMessage>(DISPID_NETDMX_READMESSAGE, u"ReadMessage", {u"pMessage"}),
    tl::PropGet<&IQVNetDmx1::get_OutputFileName>(DISPID_NETDMX_OUTPUTFILENAME, u"OutputFileName", {u"pVal"}),
    tl::PropPut<&IQVNetDmx1::put_OutputFileName>(DISPID_NETDMX_OUTPUTFILENAME, u"OutputFileName", {u"newVal"}),
    tl::Method<&IQVNetDmx1::ResetToDefaults>(DISPID_NETDMX_RESETTODEFAULTS, u"ResetToDefaults", {}),
};

// IQVNetDmx adds only AutoLiveTolerance. The members above reach it through its base IQVNetDmx1,
// as set at kDmx.
constexpr tl::MemberDesc kDmxMembers[] = {
    tl::PropGet<&IQVNetDmx::get_AutoLiveTolerance>(DISPID_NETDMX_AUTOLIVETOLERANCE, u"AutoLiveTolerance", {u"pVal"}),
    tl::PropPut<&IQVNetDmx::put_AutoLiveTolerance>(DISPID_NETDMX_AUTOLIVETOLERANCE, u"AutoLiveTolerance", {u"newVal"}),
};

// The security manager's methods take the literal DISPIDs 1 to 3. Its interface derives from
// IUnknown, not IDispatch, and carries kOleAutomation.
constexpr tl::MemberDesc kSecurityMgrMembers[] = {
    tl::Method<&IQVNetDmxSecurityMgr::RegisterGraphSecurity>(1, u"RegisterGraphSecurity",
                                                             {u"regFlags", u"pGraph", u"pSecurity", u"pdwRegister"}),
    tl::Method<&IQVNetDmxSecurityMgr::RegisterProcessSecurity>(2, u"RegisterProcessSecurity",
                                                               {u"regFlags", u"pSecurity", u"pdwRegister"}),
    tl::Method<&IQVNetDmxSecurityMgr::RevokeSecurity>(3, u"RevokeSecurity", {u"dwRegister"}),
};

// IQVNetDmx1 is the root of the dispatch chain, and IQVNetDmx extends it, so the second interface
// inherits every member of the first.
constexpr tl::InterfaceDesc kDmx1 = tl::Interface<IQVNetDmx1, IDispatch>(u"IQVNetDmx1", kDmx1Members);
constexpr tl::InterfaceDesc kDmx = tl::Interface<IQVNetDmx, IQVNetDmx1>(u"IQVNetDmx", kDmxMembers);
constexpr tl::InterfaceDesc kSecurityMgr =
    tl::Interface<IQVNetDmxSecurityMgr, IUnknown>(u"IQVNetDmxSecurityMgr", kSecurityMgrMembers, tl::kOleAutomation);

// Both registration values, under the same names as the header's enumeration; these are what a
// caller passes as regFlags.
constexpr tl::EnumValueDesc kRegisterValues[] = {
    {u"NetDmxSecurityMgr_Register_Default", NetDmxSecurityMgr_Register_Default},
    {u"NetDmxSecurityMgr_Register_KeepAlive", NetDmxSecurityMgr_Register_KeepAlive},
};
constexpr tl::EnumDesc kRegister = tl::Enum(u"NetDmxSecurityMgr_Register", kRegisterValues);

// Each coclass names one interface, marked as its default.
constexpr tl::CoClassImplDesc kDmxImpls[] = {
    {IID_IQVNetDmx, IMPLTYPEFLAG_FDEFAULT},
};
constexpr tl::CoClassDesc kDmxCoClass =
    tl::CoClass(CLSID_QVNetDmx, u"QVNetDmx", kDmxImpls, u"VORN Network Demultiplexer (2.0)");

constexpr tl::CoClassImplDesc kSecurityMgrImpls[] = {
    {IID_IQVNetDmxSecurityMgr, IMPLTYPEFLAG_FDEFAULT},
};
constexpr tl::CoClassDesc kSecurityMgrCoClass =
    tl::CoClass(CLSID_QVNetDmxSecurityMgr, u"QVNetDmxSecurityMgr", kSecurityMgrImpls,
                u"VORN Network Demultiplexer Security Manager");

// Every described type appears once, and kRegister comes before kSecurityMgr, whose methods take
// it.
constexpr tl::TypeEntry kTypes[] = {
    tl::Entry(kRegister),    tl::Entry(kDmx1),       tl::Entry(kDmx),
    tl::Entry(kSecurityMgr), tl::Entry(kDmxCoClass), tl::Entry(kSecurityMgrCoClass),
};

// Library version 1.0, with kTypes as its contents.
constexpr tl::LibraryDesc kLibrary =
    tl::Library(LIBID_QVNetDmxLib, 1, 0, u"QVNetDmxLib", kTypes, u"VORN Network Demultiplexer (2.0) Library");

}  // namespace

// Publishes kLibrary as the component's compiled-in type library.
VORN_TYPELIB_EXPORT(kLibrary);
