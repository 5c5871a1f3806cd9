// Kept apart from the test: Xlib's macros (None, Bool, Status) clash with
// the platform's headers.
#include "tests/e2e/player/xclose.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace vorn::test {

bool RequestWindowClose(const std::string& display, const std::string& window) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Window w = std::strtoul(window.c_str(), nullptr, 10);
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, w, False, NoEventMask, &event) != 0;
    XFlush(d);
    XCloseDisplay(d);
    return sent;
}

}  // namespace vorn::test
