// The renderer component: "Video Renderer" and "Audio Renderer", registered
// in the filter mapper with the uncompressed types they take, so that graph
// building ends each decoded stream in one of them.
#include "platform/media/renderer/audiorenderer.h"
#include "platform/media/common/mediamodule.h"
#include "platform/media/renderer/videorenderer.h"
#include "vornplayback.h"

CFactoryTemplate g_Templates[] = {
    {u"Video Renderer", &CLSID_VornVideoRenderer, CVideoRenderer::CreateInstance, nullptr, CVideoRenderer::SetupData()},
    {u"Audio Renderer", &CLSID_VornAudioRenderer, CAudioRenderer::CreateInstance, nullptr, CAudioRenderer::SetupData()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// Qt and the sound server's client library keep process-wide state, and
// invocations queued on the GUI thread run this component's code after
// its last object is gone: once loaded, the component stays.
VORN_MEDIA_ENTRY_POINTS(true);

STDAPI DllRegisterServer() { return MediaRegisterServer(false); }

STDAPI DllUnregisterServer() { return MediaUnregisterServer(nullptr); }
