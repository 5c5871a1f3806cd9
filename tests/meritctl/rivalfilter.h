// "VORN Merit Rival": a component for the merit tool's tests. It registers
// in the filter category at kRivalMerit, between the demultiplexer's merit
// (0x600001) and what `meritctl {demultiplexer} 600000` gives it
// (0x600003), with one input pin that takes the stream type and the test's
// elementary stream type, and no output: graph building that reaches it has
// rendered the stream. It takes the stream type from a file source's pull
// pin (asking for its reader as a pulling pin does), and never pulls.
#pragma once

#include "wintypes.h"

// {5A0C7E21-3B44-4F1D-9C6A-7E2D1B0F4A11}
inline const CLSID CLSID_VornMeritRival = {
    0x5a0c7e21, 0x3b44, 0x4f1d, {0x9c, 0x6a, 0x7e, 0x2d, 0x1b, 0x0f, 0x4a, 0x11}};
// The elementary stream subtype (major type MEDIATYPE_Audio) of the tests.
// {5A0C7E22-3B44-4F1D-9C6A-7E2D1B0F4A11}
inline const GUID kRivalAudioSubtype = {0x5a0c7e22, 0x3b44, 0x4f1d, {0x9c, 0x6a, 0x7e, 0x2d, 0x1b, 0x0f, 0x4a, 0x11}};
inline constexpr DWORD kRivalMerit = 0x600002;
