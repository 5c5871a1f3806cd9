// Identifiers of the connection server's own coclasses that cross no other
// component: the listening connection point and the connection are created
// only inside the component and appear only in its type library. Never
// change a value.
#pragma once

#include "wintypes.h"

// {E5FA808F-E3A3-4771-804B-46F05243D337}
DEFINE_GUID(CLSID_QVTcpipConnectionPoint, 0xE5FA808F, 0xE3A3, 0x4771, 0x80, 0x4B, 0x46, 0xF0, 0x52, 0x43, 0xD3, 0x37);
// {0BA5BA0E-639B-494F-A67B-4C1E6C7C8157}
DEFINE_GUID(CLSID_QVTcpipConnection, 0x0BA5BA0E, 0x639B, 0x494F, 0xA6, 0x7B, 0x4C, 0x1E, 0x6C, 0x7C, 0x81, 0x57);
