// The renderer component: "Video Renderer" and "Audio Renderer", registered
// in the filter mapper with the uncompressed types they take, so that graph
// building ends each decoded stream in one of them.
#include <dlfcn.h>

#include "audiorenderer.h"
#include "videorenderer.h"
#include "vornplayback.h"

CFactoryTemplate g_Templates[] = {
    {u"Video Renderer", &CLSID_VornVideoRenderer, CVideoRenderer::CreateInstance, nullptr, CVideoRenderer::SetupData()},
    {u"Audio Renderer", &CLSID_VornAudioRenderer, CAudioRenderer::CreateInstance, nullptr, CAudioRenderer::SetupData()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

__attribute__((constructor)) void ProcessAttach() {
    // Qt and the sound server's client library keep process-wide state, and
    // invocations queued on the GUI thread run this component's code after
    // its last object is gone: once loaded, the component stays.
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
