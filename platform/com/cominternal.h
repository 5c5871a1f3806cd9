// What the files of the COM piece share and export to nobody else.
#pragma once

#include <string>
#include <string_view>

#include "objbase.h"
#include "oleauto.h"

// Success codes of the moniker calls that winerror.h does not carry.
#ifndef MK_S_REDUCED_TO_SELF
#define MK_S_REDUCED_TO_SELF _HRESULT_TYPEDEF_(0x000401E2)
#endif
#ifndef MK_S_MONIKERALREADYREGISTERED
#define MK_S_MONIKERALREADYREGISTERED _HRESULT_TYPEDEF_(0x000401E7)
#endif

namespace vorn::com {

// {00000304-0000-0000-C000-000000000046}, the class of the system's item
// monikers (IPersist::GetClassID).
DEFINE_GUID(CLSID_ItemMoniker, 0x00000304, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Asked of a moniker to learn whether it is one of ours; answered only by
// ItemMoniker, with a pointer to itself (AddRef'ed as any interface).
DEFINE_GUID(IID_VornItemMoniker, 0x6a0b4c1e, 0x2f47, 0x4d7e, 0x9b, 0x31, 0x52, 0x8e, 0x07, 0xc4, 0xd9, 0x13);

// True when the calling thread may create objects: it has initialised COM,
// or some thread of the process holds the multithreaded apartment open (the
// implicit MTA of Windows).
bool CallerMayUseCom();

// Folds ASCII and Latin-1 letters to upper case, which is how names that COM
// compares without case (item names, ROT keys) are compared.
std::u16string FoldCase(std::u16string_view text);

// Copies text into a NUL-terminated CoTaskMemAlloc block; NULL when out of
// memory.
LPOLESTR TaskMemString(std::u16string_view text);

// Length of a NUL-terminated UTF-16 string.
size_t StringLength(const OLECHAR* text);

}  // namespace vorn::com
