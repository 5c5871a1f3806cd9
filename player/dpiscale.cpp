/*
 * Scales lengths given for 96 dpi by the screen's horizontal dpi, queried on each call.
 */
#include "player/dpiscale.h"

#include "platform/ui/winui.h"

int ScaleFrom96Dpi(int k) {
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
    ::ReleaseDC(nullptr, screen);
    return k * dpi / 96;
}
