// The type library NETCONLib, compiled into the component: the connection
// server's interfaces (plain vtable interfaces, described without members:
// no caller reaches them through IDispatch) and its four coclasses, of which
// only the protocol manager and the TCP protocol are creatable.
#include "netcon/netconids.h"
#include "interfaces/qvnetcon.h"
#include "typelib.h"

namespace {

namespace tl = vorn::typelib;

constexpr tl::InterfaceDesc kProtocolManager =
    tl::Interface<IQVNetProtocolManager, IUnknown>(u"IQVNetProtocolManager", 0);
constexpr tl::InterfaceDesc kProtocol = tl::Interface<IQVNetProtocol, IUnknown>(u"IQVNetProtocol", 0);
constexpr tl::InterfaceDesc kConnectionPoint =
    tl::Interface<IQVNetConnectionPoint, IUnknown>(u"IQVNetConnectionPoint", 0);
constexpr tl::InterfaceDesc kConnection1 = tl::Interface<IQVNetConnection1, IUnknown>(u"IQVNetConnection1", 0);
constexpr tl::InterfaceDesc kConnection = tl::Interface<IQVNetConnection, IQVNetConnection1>(u"IQVNetConnection", 0);

constexpr tl::CoClassImplDesc kManagerImpls[] = {{IID_IQVNetProtocolManager, IMPLTYPEFLAG_FDEFAULT}};
constexpr tl::CoClassImplDesc kProtocolImpls[] = {{IID_IQVNetProtocol, IMPLTYPEFLAG_FDEFAULT}};
constexpr tl::CoClassImplDesc kPointImpls[] = {{IID_IQVNetConnectionPoint, IMPLTYPEFLAG_FDEFAULT}};
constexpr tl::CoClassImplDesc kConnectionImpls[] = {{IID_IQVNetConnection, IMPLTYPEFLAG_FDEFAULT}};

constexpr tl::CoClassDesc kManagerClass =
    tl::CoClass(CLSID_QVNetProtocolManager, u"QVNetProtocolManager", kManagerImpls, u"QVNetProtocolManager Class");
constexpr tl::CoClassDesc kProtocolClass =
    tl::CoClass(CLSID_QVTcpipProtocol, u"QVTcpipProtocol", kProtocolImpls, u"QVTcpipProtocol Class");
constexpr tl::CoClassDesc kPointClass = tl::CoClass(CLSID_QVTcpipConnectionPoint, u"QVTcpipConnectionPoint",
                                                    kPointImpls, u"QVTcpipConnectionPoint Class", 0);
constexpr tl::CoClassDesc kConnectionClass =
    tl::CoClass(CLSID_QVTcpipConnection, u"QVTcpipConnection", kConnectionImpls, u"QVTcpipConnection Class", 0);

constexpr tl::TypeEntry kTypes[] = {
    tl::Entry(kProtocolManager), tl::Entry(kProtocol),   tl::Entry(kConnectionPoint),
    tl::Entry(kConnection1),     tl::Entry(kConnection), tl::Entry(kManagerClass),
    tl::Entry(kProtocolClass),   tl::Entry(kPointClass), tl::Entry(kConnectionClass),
};

constexpr tl::LibraryDesc kLibrary =
    tl::Library(LIBID_NETCONLib, 1, 0, u"NETCONLib", kTypes, u"Netcon 1.0 Type Library");

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);
