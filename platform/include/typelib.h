// Type libraries as descriptor tables compiled into a component.
//
// A component describes its automation interfaces, enumerations and coclasses
// with the constexpr builders below and exports the result with
// VORN_TYPELIB_EXPORT. LoadTypeLib(path) opens the component and reads the
// table through the exported C function VornTypeLibrary; ITypeInfo::Invoke
// calls each member through an invoker that the builders instantiate from the
// member-function pointer, so the parameter types of the table are the C++
// types of the interface method, checked when the component is compiled.
//
//   namespace tl = vorn::typelib;
//   static constexpr tl::MemberDesc kMux1Members[] = {
//       tl::PropGet<&IQVNetMux1::get_BitRate>(1, u"BitRate", {u"pVal"}),
//       tl::PropGet<&IQVNetMux1::get_LiveSource>(3, u"LiveSource", {tl::Bool(u"pVal")}),
//       tl::PropPut<&IQVNetMux1::put_LiveSource>(3, u"LiveSource", {tl::Bool(u"newVal")}),
//       tl::Method<&IQVNetMux1::WriteMessage>(4, u"WriteMessage", {u"Message"}),
//   };
//   static constexpr tl::InterfaceDesc kMux1 = tl::Interface<IQVNetMux1, IDispatch>(u"IQVNetMux1", kMux1Members);
//   static constexpr tl::TypeEntry kTypes[] = {tl::Entry(kMux1)};
//   static constexpr tl::LibraryDesc kLib = tl::Library(LIBID_QVNetMuxLib, 1, 0, u"QVNetMuxLib", kTypes);
//   VORN_TYPELIB_EXPORT(kLib);
//
// Parameter types map to VARTYPEs: LONG VT_I4, ULONG VT_UI4, USHORT VT_UI2,
// BYTE VT_UI1, CHAR VT_I1, FLOAT VT_R4, DOUBLE VT_R8 (or VT_DATE), CY VT_CY,
// BSTR VT_BSTR, VARIANT VT_VARIANT, IUnknown-derived pointers VT_UNKNOWN,
// IDispatch-derived pointers VT_DISPATCH, SAFEARRAY* VT_ARRAY|VT_VARIANT (or
// the element type given), enumerations with a fixed underlying type VT_I4
// (enum X : LONG, so that any value a caller sends is one). VARIANT_BOOL and
// SHORT are one C++ type, and LONGLONG is also C++ `long` on this platform,
// so those need their VARTYPE spelled out (tl::Bool, tl::Typed). A pointer to
// one of these types is an [out] parameter; the last one of a method or
// property get is the [out, retval] unless it is marked tl::Out.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "oleauto.h"

namespace vorn::typelib {

// Bumped whenever the layout of the structures below changes; LoadTypeLib
// refuses a table of another format with TYPE_E_UNSUPFORMAT.
inline constexpr UINT kFormatVersion = 1;
inline constexpr size_t kMaxParams = 8;
// Bounds that keep a damaged table from driving a loader into huge loops.
inline constexpr UINT kMaxTypes = 1024;
inline constexpr UINT kMaxMembers = 1024;
inline constexpr UINT kMaxImpls = 64;

// Calls one member. args[i] is a VARIANT of exactly the parameter's declared
// VARTYPE: for an [in] parameter it holds the value, for an [out] parameter
// it is zeroed storage that receives the result. When an argument cannot be
// turned into the C++ type (an interface that does not answer the declared
// IID), *badArg receives its parameter index, the member is not called and
// the result is DISP_E_TYPEMISMATCH; otherwise the member's own HRESULT.
using InvokeFn = HRESULT (*)(void* instance, VARIANT* const* args, UINT* badArg);
inline constexpr UINT kNoBadArg = ~0u;

struct ParamDesc {
    const OLECHAR* name;  // may be null
    VARTYPE vt;           // for an [out] parameter, the type it points to
    USHORT flags;         // PARAMFLAG_*
};

struct MemberDesc {
    DISPID dispid;
    INVOKEKIND kind;
    const OLECHAR* name;
    const OLECHAR* doc;
    InvokeFn invoke;
    const void* classTag;  // the interface that declares the method
    USHORT cParams;
    ParamDesc params[kMaxParams];
};

// Interface flags.
inline constexpr UINT kDual = 0x1;           // TKIND_DISPATCH, dual (vtable and IDispatch)
inline constexpr UINT kDispatchOnly = 0x2;   // TKIND_DISPATCH, called through IDispatch only
inline constexpr UINT kOleAutomation = 0x4;  // TKIND_INTERFACE with automation-compatible types
inline constexpr UINT kHidden = 0x8;
inline constexpr UINT kInterfaceFlagMask = 0xF;

struct InterfaceDesc {
    IID iid;
    IID base;  // another interface of the library, IID_IDispatch or IID_IUnknown
    const OLECHAR* name;
    const OLECHAR* doc;
    UINT flags;
    const MemberDesc* members;
    UINT cMembers;
    const void* classTag;
};

struct EnumValueDesc {
    const OLECHAR* name;
    LONG value;
};

struct EnumDesc {
    GUID guid;  // GUID_NULL when the enumeration has none
    const OLECHAR* name;
    const OLECHAR* doc;
    const EnumValueDesc* values;
    UINT cValues;
};

struct CoClassImplDesc {
    IID iid;    // an interface of the library
    INT flags;  // IMPLTYPEFLAG_*
};

struct CoClassDesc {
    CLSID clsid;
    const OLECHAR* name;
    const OLECHAR* doc;
    WORD typeFlags;  // TYPEFLAG_*; TYPEFLAG_FCANCREATE by default
    const CoClassImplDesc* impls;
    UINT cImpls;
};

// One type of the library; exactly the pointer that matches kind is set.
struct TypeEntry {
    TYPEKIND kind;
    const InterfaceDesc* itf;
    const EnumDesc* enumeration;
    const CoClassDesc* coclass;
};

struct LibraryDesc {
    UINT format;  // kFormatVersion; format and size come first in every version
    UINT size;    // sizeof(LibraryDesc)
    GUID libid;
    WORD major;
    WORD minor;
    LCID lcid;
    WORD libFlags;  // LIBFLAG_*
    const OLECHAR* name;
    const OLECHAR* doc;
    const TypeEntry* types;
    UINT cTypes;
};

// ---------------------------------------------------------------------------
// Consistency of a table, shared by the compile-time builders and the loader.

enum class Defect {
    None,
    BadHeader,
    MissingName,
    TooManyEntries,
    BadEntry,
    DuplicateGuid,
    DuplicateTypeName,
    BadInterfaceFlags,
    UnknownBase,
    BaseCycle,
    DispatchWithoutIDispatch,
    BadMember,
    BadParam,
    MemberOfOtherInterface,
    DuplicateDispid,
    DispidNameConflict,
    UnknownImplementedInterface,
};

namespace detail {

constexpr OLECHAR FoldCase(OLECHAR c) {
    // ASCII and Latin-1 letters, as the registry and lstrcmpiW compare.
    if (c >= u'A' && c <= u'Z') return static_cast<OLECHAR>(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<OLECHAR>(c + 32);
    return c;
}

constexpr bool SameGuid(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

constexpr const InterfaceDesc* FindInterface(const LibraryDesc& lib, const IID& iid) {
    for (UINT i = 0; i < lib.cTypes; ++i) {
        const TypeEntry& e = lib.types[i];
        if (e.kind == TKIND_DISPATCH || e.kind == TKIND_INTERFACE) {
            if (SameGuid(e.itf->iid, iid)) return e.itf;
        }
    }
    return nullptr;
}

constexpr bool IsBuiltinInterface(const IID& iid) {
    return SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IDispatch);
}

constexpr bool ValidScalarVartype(VARTYPE vt) {
    switch (vt) {
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_VARIANT:
        case VT_UNKNOWN:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

constexpr bool ValidParamVartype(VARTYPE vt) {
    if (vt & VT_ARRAY) return ValidScalarVartype(static_cast<VARTYPE>(vt & ~VT_ARRAY));
    return ValidScalarVartype(vt);
}

constexpr Defect CheckMember(const InterfaceDesc& itf, const MemberDesc& m) {
    if (!m.name) return Defect::MissingName;
    if (m.kind != INVOKE_FUNC && m.kind != INVOKE_PROPERTYGET && m.kind != INVOKE_PROPERTYPUT &&
        m.kind != INVOKE_PROPERTYPUTREF) {
        return Defect::BadMember;
    }
    // The builders always set the invoker, and with null-pointer checks kept
    // (as under the sanitizers) a function's address is no constant to
    // compare with null.
    if ((!std::is_constant_evaluated() && !m.invoke) || m.cParams > kMaxParams) return Defect::BadMember;
    if (m.classTag != itf.classTag) return Defect::MemberOfOtherInterface;
    bool optionalSeen = false;
    for (USHORT i = 0; i < m.cParams; ++i) {
        const ParamDesc& p = m.params[i];
        if (!ValidParamVartype(p.vt)) return Defect::BadParam;
        const USHORT known = PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL | PARAMFLAG_FOPT;
        if ((p.flags & ~known) || !(p.flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) return Defect::BadParam;
        if ((p.flags & PARAMFLAG_FIN) && (p.flags & PARAMFLAG_FOUT)) return Defect::BadParam;
        if ((p.flags & PARAMFLAG_FRETVAL) && (!(p.flags & PARAMFLAG_FOUT) || i + 1 != m.cParams)) {
            return Defect::BadParam;
        }
        if (p.flags & PARAMFLAG_FOPT) {
            if (!(p.flags & PARAMFLAG_FIN) || p.vt != VT_VARIANT) return Defect::BadParam;
            optionalSeen = true;
        } else if (optionalSeen && !(p.flags & PARAMFLAG_FRETVAL)) {
            return Defect::BadParam;
        }
    }
    const bool hasRetval = m.cParams > 0 && (m.params[m.cParams - 1].flags & PARAMFLAG_FRETVAL);
    if (m.kind == INVOKE_PROPERTYGET) {
        if (!hasRetval) return Defect::BadParam;
        for (USHORT i = 0; i + 1 < m.cParams; ++i) {
            if (!(m.params[i].flags & PARAMFLAG_FIN)) return Defect::BadParam;
        }
    }
    if (m.kind == INVOKE_PROPERTYPUT || m.kind == INVOKE_PROPERTYPUTREF) {
        if (m.cParams == 0) return Defect::BadParam;
        for (USHORT i = 0; i < m.cParams; ++i) {
            if (!(m.params[i].flags & PARAMFLAG_FIN) || (m.params[i].flags & PARAMFLAG_FOPT)) return Defect::BadParam;
        }
    }
    return Defect::None;
}

constexpr bool SameName(const OLECHAR* a, const OLECHAR* b) {
    if (!a || !b) return false;
    for (;; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) return false;
        if (!*a) return true;
    }
}

// Compares m with the members before it in its own interface and with every
// member of the interfaces it derives from.
constexpr Defect CheckMemberAgainstChain(const LibraryDesc& lib, const InterfaceDesc& itf, UINT index) {
    const MemberDesc& m = itf.members[index];
    const InterfaceDesc* cur = &itf;
    UINT limit = index;
    for (UINT depth = 0; cur && depth <= lib.cTypes; ++depth) {
        for (UINT j = 0; j < limit; ++j) {
            const MemberDesc& o = cur->members[j];
            if (o.dispid == m.dispid) {
                if (o.kind == m.kind) return Defect::DuplicateDispid;
                if (!SameName(o.name, m.name)) return Defect::DispidNameConflict;
            } else if (SameName(o.name, m.name)) {
                return Defect::DispidNameConflict;
            }
        }
        cur = FindInterface(lib, cur->base);
        limit = cur ? cur->cMembers : 0;
    }
    return Defect::None;
}

constexpr Defect CheckInterface(const LibraryDesc& lib, const InterfaceDesc& itf, TYPEKIND kind) {
    if (!itf.name) return Defect::MissingName;
    if (itf.flags & ~kInterfaceFlagMask) return Defect::BadInterfaceFlags;
    const bool dispatch = (itf.flags & (kDual | kDispatchOnly)) != 0;
    if ((itf.flags & kDual) && (itf.flags & kDispatchOnly)) return Defect::BadInterfaceFlags;
    if (dispatch != (kind == TKIND_DISPATCH)) return Defect::BadInterfaceFlags;
    if (itf.cMembers > kMaxMembers || (itf.cMembers && !itf.members)) return Defect::TooManyEntries;

    // The base chain ends at IUnknown, inside this library or among the
    // built-in interfaces, within as many steps as the library has types.
    bool reachesDispatch = SameGuid(itf.iid, IID_IDispatch);
    IID base = itf.base;
    UINT steps = 0;
    while (!SameGuid(base, GUID_NULL)) {
        if (SameGuid(base, itf.iid) || ++steps > lib.cTypes + 2) return Defect::BaseCycle;
        if (SameGuid(base, IID_IDispatch)) reachesDispatch = true;
        if (const InterfaceDesc* b = FindInterface(lib, base)) {
            base = b->base;
        } else if (SameGuid(base, IID_IDispatch)) {
            base = IID_IUnknown;
        } else if (SameGuid(base, IID_IUnknown)) {
            base = GUID_NULL;
        } else {
            return Defect::UnknownBase;
        }
    }
    if (steps == 0 && !SameGuid(itf.iid, IID_IUnknown)) return Defect::UnknownBase;
    if (dispatch && !reachesDispatch) return Defect::DispatchWithoutIDispatch;

    for (UINT i = 0; i < itf.cMembers; ++i) {
        if (Defect d = CheckMember(itf, itf.members[i]); d != Defect::None) return d;
        if (Defect d = CheckMemberAgainstChain(lib, itf, i); d != Defect::None) return d;
    }
    return Defect::None;
}

constexpr const GUID* EntryGuid(const TypeEntry& e) {
    switch (e.kind) {
        case TKIND_DISPATCH:
        case TKIND_INTERFACE:
            return &e.itf->iid;
        case TKIND_ENUM:
            return &e.enumeration->guid;
        case TKIND_COCLASS:
            return &e.coclass->clsid;
        default:
            return nullptr;
    }
}

constexpr const OLECHAR* EntryName(const TypeEntry& e) {
    switch (e.kind) {
        case TKIND_DISPATCH:
        case TKIND_INTERFACE:
            return e.itf->name;
        case TKIND_ENUM:
            return e.enumeration->name;
        case TKIND_COCLASS:
            return e.coclass->name;
        default:
            return nullptr;
    }
}

}  // namespace detail

constexpr Defect CheckLibrary(const LibraryDesc& lib) {
    using namespace detail;
    if (lib.format != kFormatVersion || lib.size != sizeof(LibraryDesc)) return Defect::BadHeader;
    if (!lib.name) return Defect::MissingName;
    if (lib.cTypes > kMaxTypes || (lib.cTypes && !lib.types)) return Defect::TooManyEntries;
    for (UINT i = 0; i < lib.cTypes; ++i) {
        const TypeEntry& e = lib.types[i];
        const bool isItf = e.kind == TKIND_DISPATCH || e.kind == TKIND_INTERFACE;
        const int set = (e.itf != nullptr) + (e.enumeration != nullptr) + (e.coclass != nullptr);
        if (set != 1 || (isItf && !e.itf) || (e.kind == TKIND_ENUM && !e.enumeration) ||
            (e.kind == TKIND_COCLASS && !e.coclass) || (!isItf && e.kind != TKIND_ENUM && e.kind != TKIND_COCLASS)) {
            return Defect::BadEntry;
        }
        if (!EntryName(e)) return Defect::MissingName;
    }
    for (UINT i = 0; i < lib.cTypes; ++i) {
        const TypeEntry& e = lib.types[i];
        for (UINT j = 0; j < i; ++j) {
            const GUID* a = EntryGuid(e);
            if (!SameGuid(*a, GUID_NULL) && SameGuid(*a, *EntryGuid(lib.types[j]))) return Defect::DuplicateGuid;
            if (SameName(EntryName(e), EntryName(lib.types[j]))) return Defect::DuplicateTypeName;
        }
        if (e.kind == TKIND_DISPATCH || e.kind == TKIND_INTERFACE) {
            if (Defect d = CheckInterface(lib, *e.itf, e.kind); d != Defect::None) return d;
        } else if (e.kind == TKIND_ENUM) {
            const EnumDesc& en = *e.enumeration;
            if (en.cValues > kMaxMembers || (en.cValues && !en.values)) return Defect::TooManyEntries;
            for (UINT k = 0; k < en.cValues; ++k) {
                if (!en.values[k].name) return Defect::MissingName;
            }
        } else {
            const CoClassDesc& cc = *e.coclass;
            if (cc.cImpls > kMaxImpls || (cc.cImpls && !cc.impls)) return Defect::TooManyEntries;
            for (UINT k = 0; k < cc.cImpls; ++k) {
                if (!FindInterface(lib, cc.impls[k].iid) && !IsBuiltinInterface(cc.impls[k].iid)) {
                    return Defect::UnknownImplementedInterface;
                }
            }
        }
    }
    return Defect::None;
}

// ---------------------------------------------------------------------------
// How a builder is told about a parameter beyond its C++ type.

struct Param {
    const OLECHAR* name = nullptr;
    VARTYPE vt = VT_EMPTY;  // VT_EMPTY: taken from the C++ type
    bool optional = false;
    bool notRetval = false;

    constexpr Param(const OLECHAR* n) : name(n) {}
    constexpr Param(const OLECHAR* n, VARTYPE v, bool opt, bool plainOut)
        : name(n), vt(v), optional(opt), notRetval(plainOut) {}
};

// A VARIANT_BOOL parameter (SHORT is the same C++ type).
constexpr Param Bool(const OLECHAR* name) { return {name, VT_BOOL, false, false}; }
// A parameter whose VARTYPE is not the default of its C++ type (VT_DATE for a
// DOUBLE, VT_I2 for a SHORT, VT_I8 for a LONGLONG, VT_ARRAY|VT_UI1 for a
// SAFEARRAY*); it must fit the C++ type.
constexpr Param Typed(VARTYPE vt, const OLECHAR* name) { return {name, vt, false, false}; }
// An [optional] VARIANT; a caller that leaves it out passes VT_ERROR with
// DISP_E_PARAMNOTFOUND.
constexpr Param Optional(const OLECHAR* name) { return {name, VT_EMPTY, true, false}; }
// The last pointer parameter of a method as a plain [out], not the retval.
constexpr Param Out(const OLECHAR* name) { return {name, VT_EMPTY, false, true}; }
constexpr Param Out(VARTYPE vt, const OLECHAR* name) { return {name, vt, false, true}; }

namespace detail {

// Reaching one of these while a builder runs at compile time stops the build
// with the function's name as the message. They have no definition.
namespace error {
void ParamCountDiffersFromMethodArity();
void VartypeDoesNotFitParameterType();
void ParameterTypeNeedsExplicitVartype();
void DualInterfaceMustDeriveFromIDispatch();
void OptionalParameterMustBeInVariant();
void PropertyGetNeedsOutRetvalAsLastParameter();
void PropertyPutTakesOnlyInParameters();
void MemberNameMissing();
void MemberBelongsToAnotherInterface();
void DuplicateDispidOrNameConflictInInterface();
void InterfaceBaseNotFoundInLibrary();
void DuplicateGuidInLibrary();
void DuplicateTypeNameInLibrary();
void LibraryTableInconsistent();
}  // namespace error

template <class T>
inline constexpr char kClassTag = 0;

// What a C++ parameter type can carry: the storage inside a VARIANT, the
// VARTYPE it gets by default and the VARTYPEs that fit it.
template <class T, class = void>
struct ValueTraits {
    static constexpr bool kSupported = false;
};

#define VORN_TYPELIB_VALUE(type, field, defaultVt, ...)     \
    template <>                                             \
    struct ValueTraits<type> {                              \
        static constexpr bool kSupported = true;            \
        static constexpr VARTYPE kDefault = defaultVt;      \
        static type& Field(VARIANT* v) { return v->field; } \
        static constexpr bool Fits(VARTYPE vt) {            \
            for (VARTYPE ok : {__VA_ARGS__}) {              \
                if (vt == ok) return true;                  \
            }                                               \
            return false;                                   \
        }                                                   \
    }

// VT_EMPTY as default: the C++ type stands for two automation types (SHORT
// is also VARIANT_BOOL; LONGLONG and ULONGLONG are also C++ long and unsigned
// long, which IDL code often means as 32 bits).
VORN_TYPELIB_VALUE(SHORT, iVal, VT_EMPTY, VARTYPE(VT_I2), VARTYPE(VT_BOOL));
VORN_TYPELIB_VALUE(LONG, lVal, VT_I4, VARTYPE(VT_I4), VARTYPE(VT_INT), VARTYPE(VT_ERROR));
VORN_TYPELIB_VALUE(ULONG, ulVal, VT_UI4, VARTYPE(VT_UI4), VARTYPE(VT_UINT));
VORN_TYPELIB_VALUE(USHORT, uiVal, VT_UI2, VARTYPE(VT_UI2));
VORN_TYPELIB_VALUE(BYTE, bVal, VT_UI1, VARTYPE(VT_UI1));
VORN_TYPELIB_VALUE(CHAR, cVal, VT_I1, VARTYPE(VT_I1));
VORN_TYPELIB_VALUE(LONGLONG, llVal, VT_EMPTY, VARTYPE(VT_I8));
VORN_TYPELIB_VALUE(ULONGLONG, ullVal, VT_EMPTY, VARTYPE(VT_UI8));
VORN_TYPELIB_VALUE(FLOAT, fltVal, VT_R4, VARTYPE(VT_R4));
VORN_TYPELIB_VALUE(DOUBLE, dblVal, VT_R8, VARTYPE(VT_R8), VARTYPE(VT_DATE));
VORN_TYPELIB_VALUE(CY, cyVal, VT_CY, VARTYPE(VT_CY));
VORN_TYPELIB_VALUE(BSTR, bstrVal, VT_BSTR, VARTYPE(VT_BSTR));
#undef VORN_TYPELIB_VALUE

template <>
struct ValueTraits<VARIANT> {
    static constexpr bool kSupported = true;
    static constexpr VARTYPE kDefault = VT_VARIANT;
    static constexpr bool Fits(VARTYPE vt) { return vt == VT_VARIANT; }
};

template <>
struct ValueTraits<SAFEARRAY*> {
    static constexpr bool kSupported = true;
    static constexpr VARTYPE kDefault = VT_ARRAY | VT_VARIANT;
    static SAFEARRAY*& Field(VARIANT* v) { return v->parray; }
    static constexpr bool Fits(VARTYPE vt) { return (vt & VT_ARRAY) && ValidParamVartype(vt); }
};

// Callers may send any VT_I4; only an enumeration with a fixed underlying
// type holds every such value without undefined behaviour, so that the
// member can refuse the ones it does not know.
template <class E>
struct ValueTraits<E, std::enable_if_t<std::is_enum_v<E>>> {
    static_assert(
        requires { E{LONG{}}; }, "an enumeration parameter needs a fixed underlying type (enum X : LONG { ... })");
    static_assert(sizeof(E) <= sizeof(LONG), "an enumeration parameter must fit a VT_I4");
    static constexpr bool kSupported = true;
    static constexpr VARTYPE kDefault = VT_I4;
    static constexpr bool Fits(VARTYPE vt) { return vt == VT_I4; }
};

// Interface pointers: IUnknown and IDispatch are stored as they are; a
// derived interface arrives as VT_DISPATCH or VT_UNKNOWN and is asked for its
// own IID (declared with VORN_INTERFACE_IID) before the member sees it.
template <class I>
struct ValueTraits<I*, std::enable_if_t<std::is_class_v<I> && std::is_base_of_v<IUnknown, I>>> {
    static constexpr bool kSupported = true;
    static constexpr bool kDispatch = std::is_base_of_v<IDispatch, I>;
    static constexpr bool kExact = std::is_same_v<I, IUnknown> || std::is_same_v<I, IDispatch>;
    static constexpr VARTYPE kDefault = kDispatch ? VT_DISPATCH : VT_UNKNOWN;
    static constexpr bool Fits(VARTYPE vt) { return vt == kDefault; }
};

// A parameter of C++ type A: an [in] value, or an [out] pointer to one.
template <class A, class = void>
struct ParamTraits {
    static constexpr bool kSupported = false;
};

template <class A>
struct ParamTraits<A, std::enable_if_t<ValueTraits<A>::kSupported>> {
    static constexpr bool kSupported = true;
    static constexpr bool kOut = false;
    using Value = A;
};

template <class U>
struct ParamTraits<U*, std::enable_if_t<!ValueTraits<U*>::kSupported && ValueTraits<U>::kSupported>> {
    static constexpr bool kSupported = true;
    static constexpr bool kOut = true;
    using Value = U;
};

template <class A>
struct ParamShape {
    static_assert(ParamTraits<A>::kSupported,
                  "this C++ parameter type has no automation VARTYPE (use LONG, ULONG, SHORT, USHORT, BYTE, CHAR, "
                  "FLOAT, DOUBLE, CY, BSTR, VARIANT, SAFEARRAY*, an enumeration, an interface pointer, or a "
                  "pointer to one of these for [out])");
    static constexpr bool kOut = ParamTraits<A>::kOut;
    static constexpr VARTYPE kDefault = ValueTraits<typename ParamTraits<A>::Value>::kDefault;
    static constexpr bool Fits(VARTYPE vt) { return ValueTraits<typename ParamTraits<A>::Value>::Fits(vt); }
};

template <class V>
inline constexpr bool kIsInterfacePtr = false;
template <class I>
inline constexpr bool kIsInterfacePtr<I*> = std::is_class_v<I>&& std::is_base_of_v<IUnknown, I>;

// The holder of one argument while the member runs: it turns the VARIANT
// that Invoke prepared into the C++ argument and, for [out] parameters kept
// in a temporary, back.
template <class A>
class Arg {
    using PT = ParamTraits<A>;
    using V = typename PT::Value;
    using VT = ValueTraits<V>;

    static constexpr bool kOut = PT::kOut;
    static constexpr bool kVariant = std::is_same_v<V, VARIANT>;
    static constexpr bool kEnum = std::is_enum_v<V>;
    static constexpr bool kItf = kIsInterfacePtr<V>;
    static constexpr bool kDispatchItf = [] {
        if constexpr (kIsInterfacePtr<V>) {
            return VT::kDispatch;
        } else {
            return false;
        }
    }();
    // A derived interface: queried for its IID on the way in, upcast on the
    // way out.
    static constexpr bool kDerivedItf = [] {
        if constexpr (kIsInterfacePtr<V>) {
            return !VT::kExact;
        } else {
            return false;
        }
    }();
    static constexpr bool kTemp = (kOut && kEnum) || kDerivedItf;

    struct None {};
    VARIANT* m_v;
    [[no_unique_address]] std::conditional_t<kTemp, V, None> m_tmp{};

public:
    explicit Arg(VARIANT* v) : m_v(v) {}
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    ~Arg() {
        if constexpr (kDerivedItf && !kOut) {
            if (m_tmp) m_tmp->Release();
        }
    }

    bool Prepare() {
        if constexpr (kDerivedItf && !kOut) {
            IUnknown* p = kDispatchItf ? static_cast<IUnknown*>(m_v->pdispVal) : m_v->punkVal;
            if (!p) return true;
            void* q = nullptr;
            if (FAILED(p->QueryInterface(vorn::IidOf<std::remove_pointer_t<V>>(), &q)) || !q) return false;
            m_tmp = static_cast<V>(q);
        }
        return true;
    }

    A Get() {
        if constexpr (kOut) {
            if constexpr (kVariant) {
                return m_v;
            } else if constexpr (kTemp) {
                return &m_tmp;
            } else if constexpr (kItf) {
                if constexpr (kDispatchItf) {
                    return &m_v->pdispVal;
                } else {
                    return &m_v->punkVal;
                }
            } else {
                return &VT::Field(m_v);
            }
        } else if constexpr (kVariant) {
            return *m_v;
        } else if constexpr (kEnum) {
            return static_cast<V>(m_v->lVal);
        } else if constexpr (kDerivedItf) {
            return m_tmp;
        } else if constexpr (kItf) {
            if constexpr (kDispatchItf) {
                return m_v->pdispVal;
            } else {
                return m_v->punkVal;
            }
        } else {
            return VT::Field(m_v);
        }
    }

    // Hands what the member wrote into a temporary back to the VARIANT, also
    // after a failure, so that Invoke frees whatever it holds.
    void Done() {
        if constexpr (kOut && kEnum) {
            m_v->lVal = static_cast<LONG>(m_tmp);
        } else if constexpr (kOut && kDerivedItf) {
            if constexpr (kDispatchItf) {
                m_v->pdispVal = m_tmp;
            } else {
                m_v->punkVal = m_tmp;
            }
        }
    }
};

template <class T>
struct MemberTraits {
    static constexpr bool kIsMember = false;
};

template <class C, class R, class... A>
struct MemberTraits<R (C::*)(A...)> {
    static constexpr bool kIsMember = true;
    using Class = C;
    using Result = R;
    static constexpr size_t kArity = sizeof...(A);
    template <size_t I>
    using ArgType = std::tuple_element_t<I, std::tuple<A...>>;
};

template <auto Pmf, size_t... I>
HRESULT CallMember(void* instance, [[maybe_unused]] VARIANT* const* args, UINT* badArg, std::index_sequence<I...>) {
    using MT = MemberTraits<decltype(Pmf)>;
    std::tuple<Arg<typename MT::template ArgType<I>>...> holders{args[I]...};
    UINT bad = kNoBadArg;
    ((bad == kNoBadArg && !std::get<I>(holders).Prepare() ? (bad = static_cast<UINT>(I)) : 0u), ...);
    if (bad != kNoBadArg) {
        *badArg = bad;
        return DISP_E_TYPEMISMATCH;
    }
    HRESULT hr = (static_cast<typename MT::Class*>(instance)->*Pmf)(std::get<I>(holders).Get()...);
    (std::get<I>(holders).Done(), ...);
    return hr;
}

template <auto Pmf>
HRESULT InvokeMember(void* instance, VARIANT* const* args, UINT* badArg) {
    return CallMember<Pmf>(instance, args, badArg, std::make_index_sequence<MemberTraits<decltype(Pmf)>::kArity>{});
}

template <class A>
consteval ParamDesc DescribeParam(Param given, bool last, INVOKEKIND kind) {
    using S = ParamShape<A>;
    ParamDesc p{given.name, S::kDefault, 0};
    if (given.vt != VT_EMPTY) {
        if (!S::Fits(given.vt)) error::VartypeDoesNotFitParameterType();
        p.vt = given.vt;
    }
    if (p.vt == VT_EMPTY) error::ParameterTypeNeedsExplicitVartype();
    if (S::kOut) {
        p.flags = PARAMFLAG_FOUT;
        const bool mayBeRetval = kind == INVOKE_FUNC || kind == INVOKE_PROPERTYGET;
        if (last && mayBeRetval && !given.notRetval) p.flags |= PARAMFLAG_FRETVAL;
    } else {
        p.flags = PARAMFLAG_FIN;
    }
    if (given.optional) {
        if (S::kOut || p.vt != VT_VARIANT) error::OptionalParameterMustBeInVariant();
        p.flags |= PARAMFLAG_FOPT;
    }
    return p;
}

template <auto Pmf, size_t... I>
consteval void DescribeParams(MemberDesc& m, std::initializer_list<Param> params, std::index_sequence<I...>) {
    using MT = MemberTraits<decltype(Pmf)>;
    constexpr size_t n = sizeof...(I);
    const bool named = params.size() != 0;
    ((m.params[I] = DescribeParam<typename MT::template ArgType<I>>(named ? params.begin()[I] : Param(nullptr),
                                                                    I + 1 == n, m.kind)),
     ...);
}

template <auto Pmf>
consteval MemberDesc Describe(INVOKEKIND kind, DISPID dispid, const OLECHAR* name, std::initializer_list<Param> params,
                              const OLECHAR* doc) {
    using MT = MemberTraits<decltype(Pmf)>;
    static_assert(MT::kIsMember, "a member is given as a pointer to a non-static interface method");
    static_assert(std::is_same_v<typename MT::Result, HRESULT>, "automation members return HRESULT");
    static_assert(MT::kArity <= kMaxParams, "too many parameters for a type-library member");
    if (!name) error::MemberNameMissing();
    if (params.size() != 0 && params.size() != MT::kArity) error::ParamCountDiffersFromMethodArity();

    MemberDesc m{};
    m.dispid = dispid;
    m.kind = kind;
    m.name = name;
    m.doc = doc;
    m.invoke = &InvokeMember<Pmf>;
    m.classTag = &kClassTag<typename MT::Class>;
    m.cParams = static_cast<USHORT>(MT::kArity);
    DescribeParams<Pmf>(m, params, std::make_index_sequence<MT::kArity>{});

    const bool hasRetval = m.cParams && (m.params[m.cParams - 1].flags & PARAMFLAG_FRETVAL);
    if (kind == INVOKE_PROPERTYGET) {
        if (!hasRetval) error::PropertyGetNeedsOutRetvalAsLastParameter();
        for (USHORT i = 0; i + 1 < m.cParams; ++i) {
            if (m.params[i].flags & PARAMFLAG_FOUT) error::PropertyGetNeedsOutRetvalAsLastParameter();
        }
    }
    if (kind == INVOKE_PROPERTYPUT || kind == INVOKE_PROPERTYPUTREF) {
        if (m.cParams == 0) error::PropertyPutTakesOnlyInParameters();
        for (USHORT i = 0; i < m.cParams; ++i) {
            if (!(m.params[i].flags & PARAMFLAG_FIN)) error::PropertyPutTakesOnlyInParameters();
        }
    }
    bool optionalSeen = false;
    for (USHORT i = 0; i < m.cParams; ++i) {
        if (m.params[i].flags & PARAMFLAG_FOPT) {
            optionalSeen = true;
        } else if (optionalSeen && !(m.params[i].flags & PARAMFLAG_FRETVAL)) {
            error::OptionalParameterMustBeInVariant();
        }
    }
    return m;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Builders. Each runs at compile time; a mistake stops the build.

template <auto Pmf>
consteval MemberDesc Method(DISPID dispid, const OLECHAR* name, std::initializer_list<Param> params = {},
                            const OLECHAR* doc = nullptr) {
    return detail::Describe<Pmf>(INVOKE_FUNC, dispid, name, params, doc);
}

template <auto Pmf>
consteval MemberDesc PropGet(DISPID dispid, const OLECHAR* name, std::initializer_list<Param> params = {},
                             const OLECHAR* doc = nullptr) {
    return detail::Describe<Pmf>(INVOKE_PROPERTYGET, dispid, name, params, doc);
}

template <auto Pmf>
consteval MemberDesc PropPut(DISPID dispid, const OLECHAR* name, std::initializer_list<Param> params = {},
                             const OLECHAR* doc = nullptr) {
    return detail::Describe<Pmf>(INVOKE_PROPERTYPUT, dispid, name, params, doc);
}

template <auto Pmf>
consteval MemberDesc PropPutRef(DISPID dispid, const OLECHAR* name, std::initializer_list<Param> params = {},
                                const OLECHAR* doc = nullptr) {
    return detail::Describe<Pmf>(INVOKE_PROPERTYPUTREF, dispid, name, params, doc);
}

// Itf derives directly from Base (IDispatch for the first of a chain of dual
// interfaces, IUnknown for a plain vtable interface, or another interface of
// the same library). The IIDs come from VORN_INTERFACE_IID.
template <class Itf, class Base>
consteval InterfaceDesc Interface(const OLECHAR* name, const MemberDesc* members, UINT cMembers, UINT flags,
                                  const OLECHAR* doc) {
    static_assert(std::is_base_of_v<Base, Itf> && !std::is_same_v<Base, Itf>, "Base must be a base of Itf");
    static_assert(std::is_base_of_v<IUnknown, Base>, "interfaces derive from IUnknown");
    if (!name) detail::error::MemberNameMissing();
    if ((flags & (kDual | kDispatchOnly)) && !std::is_base_of_v<IDispatch, Itf>) {
        detail::error::DualInterfaceMustDeriveFromIDispatch();
    }
    InterfaceDesc d{};
    d.iid = vorn::IidOf<Itf>();
    d.base = vorn::IidOf<Base>();
    d.name = name;
    d.doc = doc;
    d.flags = flags;
    d.members = members;
    d.cMembers = cMembers;
    d.classTag = &detail::kClassTag<Itf>;
    for (UINT i = 0; i < cMembers; ++i) {
        if (members[i].classTag != d.classTag) detail::error::MemberBelongsToAnotherInterface();
        for (UINT j = 0; j < i; ++j) {
            const bool sameId = members[i].dispid == members[j].dispid;
            const bool sameName = detail::SameName(members[i].name, members[j].name);
            if ((sameId && (members[i].kind == members[j].kind || !sameName)) || (!sameId && sameName)) {
                detail::error::DuplicateDispidOrNameConflictInInterface();
            }
        }
    }
    return d;
}

template <class Itf, class Base, size_t N>
consteval InterfaceDesc Interface(const OLECHAR* name, const MemberDesc (&members)[N], UINT flags = kDual,
                                  const OLECHAR* doc = nullptr) {
    return Interface<Itf, Base>(name, members, static_cast<UINT>(N), flags, doc);
}

// An interface that adds no members of its own.
template <class Itf, class Base>
consteval InterfaceDesc Interface(const OLECHAR* name, UINT flags = kDual, const OLECHAR* doc = nullptr) {
    return Interface<Itf, Base>(name, nullptr, 0, flags, doc);
}

template <size_t N>
consteval EnumDesc Enum(const OLECHAR* name, const EnumValueDesc (&values)[N], const GUID& guid = GUID_NULL,
                        const OLECHAR* doc = nullptr) {
    return EnumDesc{guid, name, doc, values, static_cast<UINT>(N)};
}

template <size_t N>
consteval CoClassDesc CoClass(const CLSID& clsid, const OLECHAR* name, const CoClassImplDesc (&impls)[N],
                              const OLECHAR* doc = nullptr, WORD typeFlags = TYPEFLAG_FCANCREATE) {
    return CoClassDesc{clsid, name, doc, typeFlags, impls, static_cast<UINT>(N)};
}

consteval TypeEntry Entry(const InterfaceDesc& itf) {
    const bool dispatch = (itf.flags & (kDual | kDispatchOnly)) != 0;
    return TypeEntry{dispatch ? TKIND_DISPATCH : TKIND_INTERFACE, &itf, nullptr, nullptr};
}
consteval TypeEntry Entry(const EnumDesc& e) { return TypeEntry{TKIND_ENUM, nullptr, &e, nullptr}; }
consteval TypeEntry Entry(const CoClassDesc& c) { return TypeEntry{TKIND_COCLASS, nullptr, nullptr, &c}; }

template <size_t N>
consteval LibraryDesc Library(const GUID& libid, WORD major, WORD minor, const OLECHAR* name,
                              const TypeEntry (&types)[N], const OLECHAR* doc = nullptr, LCID lcid = 0,
                              WORD libFlags = 0) {
    LibraryDesc lib{kFormatVersion, sizeof(LibraryDesc), libid, major, minor, lcid, libFlags, name, doc,
                    types,          static_cast<UINT>(N)};
    switch (CheckLibrary(lib)) {
        case Defect::None:
            break;
        case Defect::UnknownBase:
        case Defect::UnknownImplementedInterface:
            detail::error::InterfaceBaseNotFoundInLibrary();
            break;
        case Defect::DuplicateGuid:
            detail::error::DuplicateGuidInLibrary();
            break;
        case Defect::DuplicateTypeName:
            detail::error::DuplicateTypeNameInLibrary();
            break;
        case Defect::DuplicateDispid:
        case Defect::DispidNameConflict:
            detail::error::DuplicateDispidOrNameConflictInInterface();
            break;
        case Defect::MemberOfOtherInterface:
            detail::error::MemberBelongsToAnotherInterface();
            break;
        default:
            detail::error::LibraryTableInconsistent();
            break;
    }
    return lib;
}

}  // namespace vorn::typelib

// The name under which LoadTypeLib looks for a component's table.
#define VORN_TYPELIB_SYMBOL "VornTypeLibrary"

// Exports a component's type library; at most one per component.
#define VORN_TYPELIB_EXPORT(library)                                                                              \
    extern "C" __attribute__((visibility("default"))) const ::vorn::typelib::LibraryDesc* VornTypeLibrary(void) { \
        return &(library);                                                                                        \
    }                                                                                                             \
    static_assert(true, "")
