// The stored stream file type, for the component's registration: files named
// "*.zks", or any file that begins with the packet magic "ZKSF", are opened
// with the platform's File Source (Async.) and typed MEDIATYPE_Stream /
// MEDIASUBTYPE_NetMuxStream, which graph building connects to the
// demultiplexer. The extension is also announced to the media player, where
// its keys exist.
#pragma once

#include "wintypes.h"

// The HKEY_CLASSES_ROOT keys (a failure there is returned as
// HRESULT_FROM_WIN32 of the registry error), then the media player entries
// (never a failure). Registering again changes nothing.
HRESULT RegisterStreamFileType();
// Removes the three HKEY_CLASSES_ROOT keys; the media player entries stay.
// Always S_OK.
HRESULT UnregisterStreamFileType();

// The media player's list keys, under HKEY_LOCAL_MACHINE.
inline constexpr char kMediaPlayerTypesKey[] = "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Types";
inline constexpr char kMediaPlayerDescriptionsKey[] =
    "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\Descriptions";
inline constexpr char kMediaPlayerMUIDescriptionsKey[] =
    "SOFTWARE\\Microsoft\\MediaPlayer\\Player\\Extensions\\MUIDescriptions";
inline constexpr char kMediaPlayerExtensionsKey[] = "SOFTWARE\\Microsoft\\Multimedia\\WMPlayer\\Extensions";
