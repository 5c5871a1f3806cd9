// Components whose type library LoadTypeLib must refuse, one per build
// (VT_BROKEN_*): no table at all, a table of another format, and a table
// whose interface names a base that exists nowhere.
#include "objbase.h"
#include "typelib.h"

namespace tl = vorn::typelib;

STDAPI DllCanUnloadNow() { return S_OK; }

#if defined(VT_BROKEN_NOTABLE)
// Nothing more: the component exports no VornTypeLibrary.
#else

namespace {

DEFINE_GUID(LIBID_Broken, 0x1e0c3a20, 0x9d11, 0x4f7a, 0x8b, 0x2e, 0x51, 0x0a, 0x6d, 0x33, 0x71, 0x02);
DEFINE_GUID(IID_IBroken, 0x1e0c3a21, 0x9d11, 0x4f7a, 0x8b, 0x2e, 0x51, 0x0a, 0x6d, 0x33, 0x71, 0x02);
DEFINE_GUID(IID_IMissing, 0x1e0c3a22, 0x9d11, 0x4f7a, 0x8b, 0x2e, 0x51, 0x0a, 0x6d, 0x33, 0x71, 0x02);

// Written by hand, as no builder would accept them.
constexpr tl::InterfaceDesc kBroken{IID_IBroken, IID_IMissing, u"IBroken", nullptr, tl::kDual, nullptr, 0, nullptr};
constexpr tl::TypeEntry kTypes[] = {{TKIND_DISPATCH, &kBroken, nullptr, nullptr}};

#if defined(VT_BROKEN_BADFORMAT)
constexpr UINT kFormat = tl::kFormatVersion + 1;
#else
constexpr UINT kFormat = tl::kFormatVersion;
#endif

constexpr tl::LibraryDesc kLibrary{
    kFormat, sizeof(tl::LibraryDesc), LIBID_Broken, 1, 0, 0, 0, u"BrokenLib", nullptr, kTypes, 1};

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);

#endif
