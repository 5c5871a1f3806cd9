// The play control component: the class CLSID_PlayObject, registered as an
// in-process COM server (no filter: graph building never picks it).
#include "platform/media/common/mediamodule.h"
#include "platform/media/playobject/playcontrol.h"

CFactoryTemplate g_Templates[] = {
    {u"Play Object", &CLSID_PlayObject, CPlayObject::CreateInstance, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// Messages posted to Qt's queue outlive the control that posted them,
// and Qt keeps process-wide state: once loaded, the component stays.
VORN_MEDIA_ENTRY_POINTS(true);

STDAPI DllRegisterServer() { return MediaRegisterServer(false); }

STDAPI DllUnregisterServer() { return MediaUnregisterServer(nullptr); }
