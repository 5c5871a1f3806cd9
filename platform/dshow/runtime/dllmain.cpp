// The component's class table and entry points. DllGetClassObject and
// DllCanUnloadNow are the base classes'; registration is theirs too
// (AMovieDllRegisterServer2: the COM classes, then the two filters through
// this component's own filter mapper), plus the ProgID "device" through
// which MkParseDisplayName finds the device moniker's parser for "@device:"
// display names.
#include "platform/dshow/runtime/asyncfilesource.h"
#include "platform/dshow/runtime/deviceenum.h"
#include "platform/dshow/runtime/devicemoniker.h"
#include "platform/dshow/runtime/filtermapper.h"
#include "platform/dshow/runtime/filewriter.h"
#include "platform/dshow/runtime/regkey.h"
#include "streams.h"
#include "platform/dshow/runtime/systemclock.h"

CFactoryTemplate g_Templates[] = {
    {u"Filter Mapper2", &CLSID_FilterMapper2, CFilterMapper::CreateInstance, nullptr, nullptr},
    {u"System Device Enum", &CLSID_SystemDeviceEnum, CDeviceEnum::CreateInstance, nullptr, nullptr},
    {u"Device Moniker", &CLSID_CDeviceMoniker, CDeviceMoniker::CreateInstance, nullptr, nullptr},
    {u"System Clock", &CLSID_SystemClock, CSystemClock::CreateInstance, nullptr, nullptr},
    {u"File Source (Async.)", &CLSID_AsyncReader, CAsyncFileSource::CreateInstance, nullptr, &CAsyncFileSource::kSetup},
    {u"File writer", &CLSID_FileWriter, CFileWriter::CreateInstance, nullptr, &CFileWriter::kSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

constexpr const WCHAR* kDeviceProgId = u"device";

HMODULE ThisModule() { return VornModuleFromAddress(reinterpret_cast<const void*>(&ThisModule)); }

// The platform runs a component's constructors as its process attach and its
// destructors as its process detach.
__attribute__((constructor)) void ProcessAttach() { DllEntryPoint(ThisModule(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void ProcessDetach() { DllEntryPoint(g_hInst, DLL_PROCESS_DETACH, nullptr); }

HRESULT RegisterDeviceProgId() {
    CRegKey progId, classKey;
    LSTATUS status = progId.Create(HKEY_CLASSES_ROOT, std::u16string(kDeviceProgId) + u"\\CLSID");
    if (status == ERROR_SUCCESS) status = progId.SetString(nullptr, GuidText(CLSID_CDeviceMoniker));
    if (status == ERROR_SUCCESS)
        status = classKey.Create(HKEY_CLASSES_ROOT, ClassKeyPath(CLSID_CDeviceMoniker) + u"\\ProgID");
    if (status == ERROR_SUCCESS) status = classKey.SetString(nullptr, kDeviceProgId);
    return HResultFromStatus(status);
}

}  // namespace

STDAPI DllRegisterServer() {
    // The module handle names the file that the class keys point at; never
    // let a missing one register the host program instead.
    if (!g_hInst) g_hInst = ThisModule();
    if (!g_hInst) return E_UNEXPECTED;
    HRESULT hr = AMovieDllRegisterServer2(TRUE);
    if (FAILED(hr)) return hr;
    return RegisterDeviceProgId();
}

STDAPI DllUnregisterServer() {
    if (!g_hInst) g_hInst = ThisModule();
    if (!g_hInst) return E_UNEXPECTED;
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kDeviceProgId);
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kDeviceProgId);
    return AMovieDllRegisterServer2(FALSE);
}
