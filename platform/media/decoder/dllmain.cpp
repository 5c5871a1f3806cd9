// The decoder component: "Video Decoder" and "Audio Decoder", registered in
// the filter mapper with the input types they take, so that graph building
// places them between a demultiplexer's compressed outputs and the
// renderers.
#include <dlfcn.h>

#include "audiodecoder.h"
#include "videodecoder.h"
#include "vornplayback.h"

CFactoryTemplate g_Templates[] = {
    {u"Video Decoder", &CLSID_VornVideoDecoder, CVideoDecoder::CreateInstance, nullptr, CVideoDecoder::SetupData()},
    {u"Audio Decoder", &CLSID_VornAudioDecoder, CAudioDecoder::CreateInstance, nullptr, CAudioDecoder::SetupData()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

__attribute__((constructor)) void ProcessAttach() {
    // FFmpeg's libraries keep process-wide state that is not made to be
    // unloaded: once loaded, the component stays, and they with it.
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
