// Identifiers and control interfaces of the playback components: the
// decoders (compressed video and audio to uncompressed samples), the video
// renderer that draws into a window of the platform UI, the audio renderer
// (PulseAudio, or a WAV file named by VORN_AUDIO_WAV) and the play control
// (playobject.h) that drives a graph made of them.
#pragma once

#include "unknwn.h"
#include "wintypes.h"

// H.264 (Annex B, parameter sets in the format block and in band) to RGB32,
// registered as "Video Decoder".
DEFINE_GUID(CLSID_VornVideoDecoder, 0x6519dbd3, 0xb81a, 0x412d, 0xa2, 0x24, 0x56, 0xf8, 0x17, 0xfe, 0x5b, 0xec);
// AAC (raw with its AudioSpecificConfig, or ADTS), MP3 and PCM to 16-bit
// PCM, registered as "Audio Decoder".
DEFINE_GUID(CLSID_VornAudioDecoder, 0xe17702a9, 0x8976, 0x4478, 0xae, 0xf1, 0xe0, 0xcf, 0x0c, 0x16, 0x65, 0x98);
// RGB32 pictures into a window, registered as "Video Renderer".
DEFINE_GUID(CLSID_VornVideoRenderer, 0x3c59d230, 0x1b66, 0x4a51, 0xbd, 0x5f, 0xf9, 0xb3, 0xba, 0x69, 0xfe, 0x88);
// 16-bit PCM to the sound server or a WAV file, registered as "Audio Renderer".
DEFINE_GUID(CLSID_VornAudioRenderer, 0xd206b2a3, 0x3836, 0x453d, 0xbb, 0x2d, 0x40, 0x2d, 0x5c, 0xbe, 0xb4, 0x1c);

DEFINE_GUID(IID_IVideoRendererControl, 0xe8d6ff9f, 0x3e3f, 0x4c79, 0x9b, 0x35, 0xfd, 0x0d, 0xe2, 0xb0, 0xe3, 0xba);
DEFINE_GUID(IID_IAudioRendererControl, 0x0fb8f816, 0x4b85, 0x44f0, 0x81, 0x41, 0x25, 0x9d, 0x31, 0x91, 0xd0, 0xb6);

// Any thread. The window is a widget of the platform UI (qtwindow.h); the
// renderer touches it only on that widget's thread. A window given here must
// outlive its use: replace it (or pass NULL) before destroying it.
struct IVideoRendererControl : public IUnknown {
    // NULL: pictures are counted and dropped.
    STDMETHOD(SetVideoWindow)(HWND hwnd) PURE;
    // TRUE: the window is resized to the picture size; FALSE: the picture is
    // fitted into the window, keeping its aspect ratio, on black.
    STDMETHOD(SetAutoSize)(BOOL bAutoSize) PURE;
    // Samples received and pictures presented since the filter was made.
    STDMETHOD(GetCounts)(LONGLONG* pcReceived, LONGLONG* pcPresented) PURE;
};
VORN_INTERFACE_IID(IVideoRendererControl, IID_IVideoRendererControl);

// Any thread; takes effect with the next block of samples written.
struct IAudioRendererControl : public IUnknown {
    // -10000 (silent) to 0 (full), hundredths of a decibel: the samples are
    // scaled by 10^(volume / 2000); -10000 and below is silence.
    STDMETHOD(SetVolume)(LONG volume) PURE;
    STDMETHOD(SetMute)(BOOL bMute) PURE;
    // Samples (media samples) received and audio frames written.
    STDMETHOD(GetCounts)(LONGLONG* pcReceived, LONGLONG* pcFramesWritten) PURE;
};
VORN_INTERFACE_IID(IAudioRendererControl, IID_IAudioRendererControl);
