// CMediaReader: one open media file, read packet by packet in file order
// with libavformat. H.264 in length-prefixed form (MP4's avcC) leaves the
// reader as an Annex B byte stream with the parameter sets in band before
// every key frame (libavcodec's h264_mp4toannexb filter); every other
// stream is passed as the demuxer gives it.
//
// Times: a packet's start is its presentation time (its decoding time when
// it has none) in 100 ns units relative to the file's origin, the earliest
// start of its audio and video streams; its stop is start + duration when
// the duration is known.
//
// Only local regular files are opened; nothing the file names (playlists,
// references) may reach another protocol.
//
// One thread uses a reader at a time, except Interrupt, which any thread
// may call.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "mediapacket.h"

struct AVFormatContext;
struct AVStream;
struct AVBSFContext;

class CMediaReader {
public:
    CMediaReader();
    ~CMediaReader();
    CMediaReader(const CMediaReader&) = delete;
    CMediaReader& operator=(const CMediaReader&) = delete;

    // Opens the file (UTF-8 path) and reads its stream information.
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND /
    // ERROR_ACCESS_DENIED) for a file that cannot be opened,
    // VFW_E_INVALID_FILE_FORMAT for one that is no readable media file.
    HRESULT Open(const std::string& path);

    int StreamCount() const;
    // The stream with index i, NULL outside 0..StreamCount()-1.
    AVStream* Stream(int i) const;
    const AVFormatContext* Context() const { return m_pContext; }

    // Only the streams marked are read; the demuxer skips the others. Sets
    // up the Annex B conversion where a selected stream needs it.
    HRESULT Select(const std::vector<bool>& wanted);

    // The next packet of a selected stream: S_OK, S_FALSE at the end of the
    // file, VFW_E_INVALID_FILE_FORMAT for a file that cannot be read on,
    // E_ABORT after Interrupt.
    HRESULT Read(MediaPacket* pPacket);

    // Makes the current and every later Read return E_ABORT promptly.
    void Interrupt() { m_bInterrupted = true; }

private:
    static int InterruptCallback(void* opaque);
    HRESULT Convert(AVPacket* pkt, MediaPacket* pOut);
    // Hands out a packet that the stream's bitstream filter has ready.
    bool TakeFiltered(MediaPacket* pOut);
    void Close();

    AVFormatContext* m_pContext;
    // Per stream: the Annex B conversion, or NULL.
    std::vector<AVBSFContext*> m_filters;
    std::vector<bool> m_wanted;
    // The streams whose filter may hold output, checked round-robin after
    // the end of the file.
    size_t m_nextDrain;
    bool m_bEnded;
    REFERENCE_TIME m_rtOrigin;
    std::atomic<bool> m_bInterrupted;
};
