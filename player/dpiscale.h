// Lengths given for a 96-dpi screen, in pixels of this screen.
#pragma once

// floor(k * LOGPIXELSX / 96), LOGPIXELSX read from the screen at each call.
int ScaleFrom96Dpi(int k);
