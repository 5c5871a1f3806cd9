// The Windows stand-in as one include: base types, errors, kernel services
// and the registry. COM, automation, DirectShow, Winsock and the rest have
// headers of their own beside this one.
#pragma once

#include "wintypes.h"
#include "winerror.h"
#include "kernel.h"
#include "registry.h"
