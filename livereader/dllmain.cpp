// The live network reader component: its class table, its type library and
// its entry points. Registration writes the COM server keys, enters the
// filter in the filter mapper as "Live Network Reader", registers the type
// library from the component's own file and makes the filter the source of
// the zksf protocol (HKCR\zksf, "Source Filter"), which is how RenderFile
// and AddSourceFilter find it for zksf:// URLs.
#include <string>

#include "livereader/livereader.h"
#include "platform/media/common/mediamodule.h"
#include "registry.h"
#include "typelib.h"

namespace tl = vorn::typelib;

namespace {

constexpr tl::MemberDesc kReaderMembers[] = {
    tl::PropGet<&ILiveNetworkReader::get_WindowSize>(DISPID_LIVENETWORKREADER_WINDOWSIZE, u"WindowSize", {u"pVal"},
                                                     u"bytes of the newest received data kept readable"),
    tl::PropPut<&ILiveNetworkReader::put_WindowSize>(DISPID_LIVENETWORKREADER_WINDOWSIZE, u"WindowSize", {u"newVal"}),
    tl::PropGet<&ILiveNetworkReader::get_User>(DISPID_LIVENETWORKREADER_USER, u"User", {u"pVal"},
                                               u"user name for a server that asks for a logon"),
    tl::PropPut<&ILiveNetworkReader::put_User>(DISPID_LIVENETWORKREADER_USER, u"User", {u"newVal"}),
    tl::PropPut<&ILiveNetworkReader::put_Password>(DISPID_LIVENETWORKREADER_PASSWORD, u"Password", {u"newVal"}),
    tl::PropGet<&ILiveNetworkReader::get_SilenceLimit>(DISPID_LIVENETWORKREADER_SILENCELIMIT, u"SilenceLimit",
                                                       {u"pVal"},
                                                       u"milliseconds without a valid packet before the stream ends"),
    tl::PropPut<&ILiveNetworkReader::put_SilenceLimit>(DISPID_LIVENETWORKREADER_SILENCELIMIT, u"SilenceLimit",
                                                       {u"newVal"}),
};
constexpr tl::InterfaceDesc kReader =
    tl::Interface<ILiveNetworkReader, IDispatch>(u"ILiveNetworkReader", kReaderMembers, tl::kDual);
constexpr tl::CoClassImplDesc kReaderImpls[] = {{IID_ILiveNetworkReader, IMPLTYPEFLAG_FDEFAULT}};
constexpr tl::CoClassDesc kReaderClass =
    tl::CoClass(CLSID_LiveNetworkReader, u"LiveNetworkReader", kReaderImpls, u"Live Network Reader");
constexpr tl::TypeEntry kTypes[] = {tl::Entry(kReader), tl::Entry(kReaderClass)};
constexpr tl::LibraryDesc kLibrary =
    tl::Library(LIBID_VornLiveReaderLib, 1, 0, u"VornLiveReaderLib", kTypes, u"Live Network Reader Library");

constexpr WCHAR kProtocolKey[] = u"zksf";
constexpr WCHAR kSourceFilterValue[] = u"Source Filter";

std::u16string Braced(REFGUID guid) {
    OLECHAR text[39] = {};
    StringFromGUID2(guid, text, 39);
    return text;
}

HRESULT RegisterProtocol() {
    HKEY hKey = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_CLASSES_ROOT, kProtocolKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const std::u16string clsid = Braced(CLSID_LiveNetworkReader);
    status = RegSetValueExW(hKey, kSourceFilterValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                            static_cast<DWORD>((clsid.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(hKey);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

// Removes the protocol's key only while it names this filter: another
// source registered for zksf since stays.
void UnregisterProtocol() {
    WCHAR value[64] = {};
    DWORD cb = sizeof(value);
    if (RegGetValueW(HKEY_CLASSES_ROOT, kProtocolKey, kSourceFilterValue, RRF_RT_REG_SZ, nullptr, value, &cb) !=
        ERROR_SUCCESS) {
        return;
    }
    CLSID named = GUID_NULL;
    if (SUCCEEDED(CLSIDFromString(value, &named)) && named == CLSID_LiveNetworkReader) {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProtocolKey);
    }
}

}  // namespace

VORN_TYPELIB_EXPORT(kLibrary);

CFactoryTemplate g_Templates[] = {
    {u"Live Network Reader", &CLSID_LiveNetworkReader, CLiveReader::CreateInstance, nullptr, CLiveReader::SetupData()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

VORN_MEDIA_ENTRY_POINTS(false);

STDAPI DllRegisterServer() {
    HRESULT hr = MediaRegisterServer(true);
    if (FAILED(hr)) return hr;
    return RegisterProtocol();
}

STDAPI DllUnregisterServer() {
    UnregisterProtocol();
    return MediaUnregisterServer(&LIBID_VornLiveReaderLib);
}
