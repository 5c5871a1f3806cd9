// Type-library tables that must not compile. CTest compiles this file once
// per REJECT_* case and expects the compiler to name the mistake; without
// any REJECT_* it must compile, which shows that each case fails for its own
// line only.
#include "typelib.h"

namespace tl = vorn::typelib;

DEFINE_GUID(LIBID_R, 0x2b6f0e30, 0x5a1c, 0x4d2e, 0x91, 0x0a, 0x7c, 0x01, 0x5e, 0x22, 0x40, 0x01);
DEFINE_GUID(IID_IR1, 0x2b6f0e31, 0x5a1c, 0x4d2e, 0x91, 0x0a, 0x7c, 0x01, 0x5e, 0x22, 0x40, 0x01);
DEFINE_GUID(IID_IR2, 0x2b6f0e32, 0x5a1c, 0x4d2e, 0x91, 0x0a, 0x7c, 0x01, 0x5e, 0x22, 0x40, 0x01);
DEFINE_GUID(IID_IRPlain, 0x2b6f0e33, 0x5a1c, 0x4d2e, 0x91, 0x0a, 0x7c, 0x01, 0x5e, 0x22, 0x40, 0x01);

enum Loose { Loose_A, Loose_B };

struct IR1 : public IDispatch {
    STDMETHOD(get_Value)(LONG* pVal) PURE;
    STDMETHOD(put_Value)(LONG v) PURE;
    STDMETHOD(get_Flag)(VARIANT_BOOL* pVal) PURE;
    STDMETHOD(Wide)(LONGLONG v) PURE;
    STDMETHOD(Text)(const char* text) PURE;
    STDMETHOD_(void, NoResult)(LONG v) PURE;
    STDMETHOD(Opt)(VARIANT a, LONG b) PURE;
    STDMETHOD(put_Loose)(Loose v) PURE;
};
VORN_INTERFACE_IID(IR1, IID_IR1);

struct IR2 : public IR1 {
    STDMETHOD(get_Other)(LONG* pVal) PURE;
};
VORN_INTERFACE_IID(IR2, IID_IR2);

struct IRPlain : public IUnknown {
    STDMETHOD(Ping)() PURE;
};
VORN_INTERFACE_IID(IRPlain, IID_IRPlain);

constexpr tl::MemberDesc kR1[] = {
    tl::PropGet<&IR1::get_Value>(1, u"Value", {u"pVal"}),
    tl::PropPut<&IR1::put_Value>(1, u"Value", {u"v"}),
    tl::PropGet<&IR1::get_Flag>(2, u"Flag", {tl::Bool(u"pVal")}),
    tl::Method<&IR1::Wide>(3, u"Wide", {tl::Typed(VT_I8, u"v")}),
    tl::Method<&IR1::Opt>(4, u"Opt", {u"a", u"b"}),
#if defined(REJECT_param_count)
    tl::Method<&IR1::Opt>(10, u"Opt2", {u"a"}),
#elif defined(REJECT_vartype_misfit)
    tl::PropPut<&IR1::put_Value>(10, u"V2", {tl::Typed(VT_BSTR, u"v")}),
#elif defined(REJECT_short_without_vartype)
    tl::PropGet<&IR1::get_Flag>(10, u"F2", {u"pVal"}),
#elif defined(REJECT_longlong_without_vartype)
    tl::Method<&IR1::Wide>(10, u"W2", {u"v"}),
#elif defined(REJECT_unsupported_type)
    tl::Method<&IR1::Text>(10, u"Text", {u"text"}),
#elif defined(REJECT_not_hresult)
    tl::Method<&IR1::NoResult>(10, u"NoResult", {u"v"}),
#elif defined(REJECT_propget_without_retval)
    tl::PropGet<&IR1::put_Value>(10, u"V2", {u"v"}),
#elif defined(REJECT_propput_with_out)
    tl::PropPut<&IR1::get_Value>(10, u"V2", {u"v"}),
#elif defined(REJECT_optional_not_variant)
    tl::Method<&IR1::Opt>(10, u"Opt2", {u"a", tl::Optional(u"b")}),
#elif defined(REJECT_member_of_other_interface)
    tl::PropGet<&IR2::get_Other>(10, u"Other", {u"pVal"}),
#elif defined(REJECT_enum_without_fixed_type)
    tl::PropPut<&IR1::put_Loose>(10, u"Loose", {u"v"}),
#elif defined(REJECT_duplicate_dispid)
    tl::PropGet<&IR1::get_Value>(2, u"Flag", {u"pVal"}),
#endif
};

constexpr tl::MemberDesc kR2[] = {
    tl::PropGet<&IR2::get_Other>(20, u"Other", {u"pVal"}),
#if defined(REJECT_dispid_clash_with_base)
    tl::PropGet<&IR2::get_Other>(1, u"Something", {u"pVal"}),
#endif
};

constexpr tl::MemberDesc kPlain[] = {tl::Method<&IRPlain::Ping>(1, u"Ping")};

constexpr tl::InterfaceDesc kIR1 = tl::Interface<IR1, IDispatch>(u"IR1", kR1);
constexpr tl::InterfaceDesc kIR2 = tl::Interface<IR2, IR1>(u"IR2", kR2);
#if defined(REJECT_dual_without_idispatch)
constexpr tl::InterfaceDesc kIRPlain = tl::Interface<IRPlain, IUnknown>(u"IRPlain", kPlain, tl::kDual);
#else
constexpr tl::InterfaceDesc kIRPlain = tl::Interface<IRPlain, IUnknown>(u"IRPlain", kPlain, 0);
#endif

#if defined(REJECT_base_not_in_library)
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kIR2), tl::Entry(kIRPlain)};
#elif defined(REJECT_duplicate_guid)
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kIR1), tl::Entry(kIR2), tl::Entry(kIRPlain), tl::Entry(kIR1)};
#else
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kIR1), tl::Entry(kIR2), tl::Entry(kIRPlain)};
#endif

constexpr tl::LibraryDesc kLib = tl::Library(LIBID_R, 1, 0, u"RLib", kTypes);

VORN_TYPELIB_EXPORT(kLib);
