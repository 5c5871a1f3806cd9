// What a window manager's close button does: the WM_DELETE_WINDOW request
// to a top-level window (no window manager runs under the test's Xvfb, and
// xdotool's own close destroys the window instead of asking it to close).
#pragma once

#include <string>

namespace vorn::test {

// Sends the request to the window (an X window id as xdotool prints it) on
// the display; false when the display could not be opened.
bool RequestWindowClose(const std::string& display, const std::string& window);

}  // namespace vorn::test
