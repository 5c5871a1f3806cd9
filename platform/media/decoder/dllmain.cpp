// The decoder component: "Video Decoder" and "Audio Decoder", registered in
// the filter mapper with the input types they take, so that graph building
// places them between a demultiplexer's compressed outputs and the
// renderers.
#include "platform/media/decoder/audiodecoder.h"
#include "platform/media/common/mediamodule.h"
#include "platform/media/decoder/videodecoder.h"
#include "vornplayback.h"

CFactoryTemplate g_Templates[] = {
    {u"Video Decoder", &CLSID_VornVideoDecoder, CVideoDecoder::CreateInstance, nullptr, CVideoDecoder::SetupData()},
    {u"Audio Decoder", &CLSID_VornAudioDecoder, CAudioDecoder::CreateInstance, nullptr, CAudioDecoder::SetupData()},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// FFmpeg's libraries keep process-wide state that is not made to be
// unloaded: once loaded, the component stays, and they with it.
VORN_MEDIA_ENTRY_POINTS(true);

STDAPI DllRegisterServer() { return MediaRegisterServer(false); }

STDAPI DllUnregisterServer() { return MediaUnregisterServer(nullptr); }
