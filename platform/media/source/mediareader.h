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
// Key frames: libavformat runs H.264 through its parser, whose verdict
// (an IDR slice, or a slice after a recovery-point SEI) replaces the
// container's sync flag. The parser copies every frame into a zeroed
// scratch block, which costs as much as the rest of the read. A reader
// opened for streaming an MP4 of H.264 (avcC) and AAC only therefore turns
// the demuxer's parsers off and asks its own instance of the same parser,
// for the frames that hold a NAL unit the verdict can depend on (IDR, SEI,
// SPS, PPS); any other frame is no key frame, as the parser would say.
// Empty H.264 frames are dropped, as the parser drops them. An H.264 frame
// without a duration (fragmented files) would get one from the parser: the
// reader then goes on from a second demuxer that runs the parsers, read up
// to that frame, so that every frame comes out as libavformat gives it.
//
// One thread uses a reader at a time, except Interrupt, which any thread
// may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/media/source/mediapacket.h"

struct AVFormatContext;
struct AVStream;
struct AVBSFContext;
struct AVCodecContext;
struct AVCodecParserContext;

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
    // bStreaming: the reader will be read from (see Key frames above).
    HRESULT Open(const std::string& path, bool bStreaming = false);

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
    // Whether the demuxer's parsers can be left to the key-frame parsers:
    // an MP4 whose streams are all H.264 with an avcC record or AAC.
    bool CanParseKeysItself() const;
    HRESULT StartKeyParsers();
    // The key flag that libavformat's H.264 parser would give pkt.
    bool ParserKey(size_t stream, const AVPacket* pkt);
    void StopKeyParsers();
    // Open, with the reads interrupted by pInterrupter's Interrupt (the
    // demuxer's I/O keeps the pointer for as long as it lives).
    HRESULT OpenWith(const std::string& path, bool bStreaming, CMediaReader* pInterrupter);
    // Replaces the demuxer by one that runs the parsers, read past the
    // m_nDemuxed frames already handed on; *pPkt becomes its next frame,
    // which must be the one *pPkt holds.
    HRESULT SwitchToParsers(AVPacketPtr* pPkt);

    // Per stream, while this reader decides H.264 key frames itself: the
    // parser and the codec context it reads the avcC record from.
    struct KeyParser {
        AVCodecParserContext* parser = nullptr;
        AVCodecContext* codec = nullptr;
        int lengthSize = 4;
    };
    std::vector<KeyParser> m_keyParsers;
    std::string m_path;
    // Frames of selected streams taken from the demuxer so far.
    uint64_t m_nDemuxed;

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
