// The play control component: the class CLSID_PlayObject, registered as an
// in-process COM server (no filter: graph building never picks it).
#include <dlfcn.h>

#include "playcontrol.h"

CFactoryTemplate g_Templates[] = {
    {u"Play Object", &CLSID_PlayObject, CPlayObject::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

__attribute__((constructor)) void ProcessAttach() {
    // Messages posted to Qt's queue outlive the control that posted them,
    // and Qt keeps process-wide state: once loaded, the component stays.
    Dl_info self = {};
    if (dladdr(reinterpret_cast<const void*>(&ProcessAttach), &self) && self.dli_fname) {
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    DllEntryPoint(reinterpret_cast<HINSTANCE>(VornModuleFromAddress(reinterpret_cast<const void*>(&ProcessAttach))),
                  DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ProcessDetach() { DllEntryPoint(g_hInst, DLL_PROCESS_DETACH, nullptr); }

}  // namespace

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
