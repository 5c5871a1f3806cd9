// The network sink's automation interfaces: IQVNetSnk1, IQVNetSnk2 derived
// from it and IQVNetSnk derived from IQVNetSnk2, all dual, described by the
// sink's type library QVNetSnkLib.
//
// The order of the members fixes the interfaces' call slots, which callers
// rely on without IDispatch: the multiplexer finds IQVNetSnk on the filter
// downstream of its output pin and calls get_LastConnectionID (slot 29) and
// GetFastestQueueDuration (slot 30) through the vtable. So the members are
// declared from one list per interface, in slot order, and the slots that
// callers use are checked against that list when anything includes this
// header. Slots 0 to 6 are IUnknown's and IDispatch's; an interface's members
// follow its base's, in declaration order, as the C++ ABI lays them out for a
// chain of single inheritance.
//
// What a caller may rely on from the two members the multiplexer calls:
// - get_LastConnectionID: S_OK and the identifier of the most recently
//   accepted socket. It starts at 0 and becomes (previous + 1) AND 0x7FFFFFFF
//   for every socket accepted, also one refused afterwards, so a value other
//   than the last one seen means at least one client has connected since.
// - GetFastestQueueDuration: S_OK and the smallest media duration, in 100 ns
//   units, of the data queued for sending on the sink's current connections
//   (0 when none holds queued data); E_FAIL while the sink has no connection.
#pragma once

#include <string_view>
#include <type_traits>

#include "oleauto.h"
#include "interfaces/qvnetsnkconnection.h"
#include "interfaces/vornids.h"

enum NetSnk_Encryption : LONG {
    NetSnk_Encryption_None = 0,
    NetSnk_Encryption_RC4 = 1,
};

// X(member, DISPID, parameters) in slot order. A property's get and put share
// their DISPID.
// clang-format off
#define VORN_QVNETSNK1_MEMBERS(X)                                   \
    X(get_ConnectionCount, 1, (LONG* pVal))                         \
    X(get_FirstConnection, 2, (IQVNetSnkConnection** pVal))         \
    X(get_LastConnection, 3, (IQVNetSnkConnection** pVal))          \
    X(CloseAll, 4, ())                                              \
    X(FindConnection, 5, (LONG ID, IQVNetSnkConnection** pVal))     \
    X(get_ConnectionVersion, 6, (LONG* pVal))                       \
    X(get_RestrictionCount, 7, (LONG* pVal))                        \
    X(AddRestriction, 8, (BSTR Address, LONG* pVal))                \
    X(RemoveRestriction, 9, (LONG index))                           \
    X(GetRestriction, 10, (LONG index, BSTR* pVal))                 \
    X(FindRestriction, 11, (BSTR Address, LONG* pVal))              \
    X(RemoveAllRestrictions, 12, ())                                \
    X(get_RequireLogin, 13, (VARIANT_BOOL* pVal))                   \
    X(put_RequireLogin, 13, (VARIANT_BOOL newVal))                  \
    X(get_UserCount, 14, (LONG* pVal))                              \
    X(AddUser, 15, (BSTR Username, BSTR Password, LONG* pVal))      \
    X(RemoveUser, 16, (LONG index))                                 \
    X(GetUsername, 17, (LONG index, BSTR* pVal))                    \
    X(GetPassword, 18, (LONG index, BSTR* pVal))                    \
    X(SetPassword, 19, (LONG index, BSTR newVal))                   \
    X(FindUser, 20, (BSTR Username, LONG* pVal))                    \
    X(RemoveAllUsers, 21, ())

#define VORN_QVNETSNK2_MEMBERS(X)           \
    X(get_LastConnectionID, 22, (LONG* pID)) \
    X(GetFastestQueueDuration, 23, (DOUBLE* pValue))

#define VORN_QVNETSNK_MEMBERS(X)                           \
    X(get_UseEncryption, 24, (NetSnk_Encryption* pVal)) \
    X(put_UseEncryption, 24, (NetSnk_Encryption newVal))
// clang-format on

#define VORN_QVNETSNK_DECLARE(member, dispid, params) STDMETHOD(member) params PURE;

struct IQVNetSnk1 : public IDispatch {
    VORN_QVNETSNK1_MEMBERS(VORN_QVNETSNK_DECLARE)
};
VORN_INTERFACE_IID(IQVNetSnk1, IID_IQVNetSnk1);

struct IQVNetSnk2 : public IQVNetSnk1 {
    VORN_QVNETSNK2_MEMBERS(VORN_QVNETSNK_DECLARE)
};
VORN_INTERFACE_IID(IQVNetSnk2, IID_IQVNetSnk2);

struct IQVNetSnk : public IQVNetSnk2 {
    VORN_QVNETSNK_MEMBERS(VORN_QVNETSNK_DECLARE)
};
VORN_INTERFACE_IID(IQVNetSnk, IID_IQVNetSnk);

#undef VORN_QVNETSNK_DECLARE

namespace vorn::qvnetsnk {

struct Member {
    std::string_view name;
    DISPID dispid;
};

#define VORN_QVNETSNK_ENTRY(member, dispid, params) Member{#member, dispid},
// Every member of IQVNetSnk, in slot order from kFirstSlot.
inline constexpr Member kMembers[] = {VORN_QVNETSNK1_MEMBERS(VORN_QVNETSNK_ENTRY) VORN_QVNETSNK2_MEMBERS(
    VORN_QVNETSNK_ENTRY) VORN_QVNETSNK_MEMBERS(VORN_QVNETSNK_ENTRY)};
#undef VORN_QVNETSNK_ENTRY

// IUnknown's three slots and IDispatch's four come first.
inline constexpr UINT kFirstSlot = 7;
inline constexpr UINT kNoSlot = 0;

// The vtable slot of a member of IQVNetSnk (its put or get form by name), or
// kNoSlot.
constexpr UINT Slot(std::string_view name) {
    for (UINT i = 0; i < sizeof(kMembers) / sizeof(kMembers[0]); ++i) {
        if (kMembers[i].name == name) return kFirstSlot + i;
    }
    return kNoSlot;
}

// The DISPID that the type library gives a member, or DISPID_UNKNOWN.
constexpr DISPID Dispid(std::string_view name) {
    UINT slot = Slot(name);
    return slot == kNoSlot ? DISPID_UNKNOWN : kMembers[slot - kFirstSlot].dispid;
}

// The slots that other components call through the vtable: changing them
// breaks every multiplexer built against them.
static_assert(Slot("get_LastConnectionID") == 29, "IQVNetSnk2::get_LastConnectionID is slot 29");
static_assert(Slot("GetFastestQueueDuration") == 30, "IQVNetSnk2::GetFastestQueueDuration is slot 30");
static_assert(std::is_same_v<decltype(&IQVNetSnk2::get_LastConnectionID), HRESULT (IQVNetSnk2::*)(LONG*)>,
              "get_LastConnectionID(LONG*) is declared by IQVNetSnk2");
static_assert(std::is_same_v<decltype(&IQVNetSnk2::GetFastestQueueDuration), HRESULT (IQVNetSnk2::*)(DOUBLE*)>,
              "GetFastestQueueDuration(DOUBLE*) is declared by IQVNetSnk2");

}  // namespace vorn::qvnetsnk
