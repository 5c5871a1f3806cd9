// The digests of the sink's connection handshake (interfaces/netsnkhandshake.h)
// that the sink and its clients compute the same way: one definition, so
// that the side that proves a logon and the side that checks it cannot
// drift apart.
#pragma once

#include <cstddef>

#include "wintypes.h"

// MD5(the text's UTF-16LE code units up to its first NUL, at most cch of
// them | the 16-byte salt): the user name and password digests (Hu, Hp) of
// the logon proof. A NUL inside a counted text ends it, as it ends the text
// a peer typed.
void DigestText(BYTE out[16], const WCHAR* psz, size_t cch, const BYTE salt[16]);
