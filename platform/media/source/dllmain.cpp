// The media file source component: its class table, its type library and
// its entry points. Registration writes the COM server keys, enters the
// filter in the filter mapper as "Media File Source" and registers the type
// library from the component's own file.
#include "platform/media/source/mediafilesource.h"
#include "platform/media/common/mediamodule.h"
#include "typelib.h"

namespace tl = vorn::typelib;

namespace {

constexpr tl::MemberDesc kSourceMembers[] = {
    tl::PropGet<&IMediaFileSource::get_Live>(DISPID_MEDIAFILESOURCE_LIVE, u"Live", {u"pVal"},
                                             u"1: deliver at the pace of the clock, as a live encoder"),
    tl::PropPut<&IMediaFileSource::put_Live>(DISPID_MEDIAFILESOURCE_LIVE, u"Live", {u"newVal"}),
};
constexpr tl::InterfaceDesc kSource =
    tl::Interface<IMediaFileSource, IDispatch>(u"IMediaFileSource", kSourceMembers, tl::kDual);
constexpr tl::CoClassImplDesc kSourceImpls[] = {{IID_IMediaFileSource, IMPLTYPEFLAG_FDEFAULT}};
constexpr tl::CoClassDesc kSourceClass =
    tl::CoClass(CLSID_MediaFileSource, u"MediaFileSource", kSourceImpls, u"Media File Source");
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kSource), tl::Entry(kSourceClass)};
constexpr tl::LibraryDesc kLibrary =
    tl::Library(LIBID_VornMediaSourceLib, 1, 0, u"VornMediaSourceLib", kTypes, u"Media File Source Library");

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);

CFactoryTemplate g_Templates[] = {
    {u"Media File Source", &CLSID_MediaFileSource, CMediaFileSource::CreateInstance, nullptr,
     CMediaFileSource::SetupData()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// FFmpeg's libraries and the libraries they load set up process-wide
// state (allocations held only by their static data) that is not made
// to be unloaded: once loaded, the component stays, and they with it.
VORN_MEDIA_ENTRY_POINTS(true);

STDAPI DllRegisterServer() { return MediaRegisterServer(true); }

STDAPI DllUnregisterServer() { return MediaUnregisterServer(&LIBID_VornMediaSourceLib); }
