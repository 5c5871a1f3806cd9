// IQVNetSnkConnection: one client of the network sink as applications see
// it, reached from the sink's automation (FirstConnection, LastConnection,
// FindConnection, and the neighbours of a connection). Dual, described by
// the sink's type library QVNetSnkLib; the order of the members fixes the
// call slots.
//
// A connection object stays valid as long as its holder keeps a reference:
// after the client is closed it keeps its ID, Address and Username and
// reports Connected as VARIANT_FALSE. Once the sink itself is gone, every
// member fails with E_UNEXPECTED except the identity getters.
#pragma once

#include "oleauto.h"
#include "interfaces/vornids.h"

// X(member, DISPID, parameters) in slot order.
// clang-format off
#define VORN_QVNETSNKCONNECTION_MEMBERS(X)                       \
    X(get_PrevConnection, 1, (IQVNetSnkConnection** pVal))       \
    X(get_NextConnection, 2, (IQVNetSnkConnection** pVal))       \
    X(get_ID, 3, (LONG* pVal))                                   \
    X(get_Username, 4, (BSTR* pVal))                             \
    X(get_Address, 5, (BSTR* pVal))                              \
    X(get_Enabled, 6, (VARIANT_BOOL* pVal))                      \
    X(put_Enabled, 6, (VARIANT_BOOL newVal))                     \
    X(get_Connected, 7, (VARIANT_BOOL* pVal))                    \
    X(Close, 8, ())
// clang-format on

struct IQVNetSnkConnection;

#define VORN_QVNETSNKCONNECTION_DECLARE(member, dispid, params) STDMETHOD(member) params PURE;

struct IQVNetSnkConnection : public IDispatch {
    VORN_QVNETSNKCONNECTION_MEMBERS(VORN_QVNETSNKCONNECTION_DECLARE)
};
VORN_INTERFACE_IID(IQVNetSnkConnection, IID_IQVNetSnkConnection);

#undef VORN_QVNETSNKCONNECTION_DECLARE
