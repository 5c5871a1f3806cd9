// The address a sink listens on, formed from its file name:
// - a name that does not begin with "zksf:" (any case) is a bare address:
//   "qvtcpip://" + name;
// - "zksf://rest" becomes "qvtcpip://rest";
// - "zksf:" followed by anything else is taken as a URL of any registered
//   connection scheme ("zksf:qvtcpip://0.0.0.0:9000").
// The result is cracked and composed again without user name and password,
// which a listening point has no use for.
#pragma once

#include <string>

#include "windows.h"

// S_OK and the URL to listen on; HRESULT_FROM_WIN32 of the URL calls' error
// when the name cannot be cracked or composed (a part longer than its
// buffer, a port that is not a number); E_POINTER for a NULL name.
HRESULT FormListenUrl(LPCWSTR pszFileName, std::u16string* pUrl);
