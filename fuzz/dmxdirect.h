// What the demultiplexer's direct fuzz targets share: the framing of a
// record list into packets with valid checksums (so that mutations reach the
// record readers instead of dying in the packet finder), and the
// demultiplexer with the members its header phase and receive path keep
// between packets in reach, so that one filter serves every input without a
// graph being built for each.
#pragma once

#include <cstdint>
#include <vector>

#include "filtercommon/framepacket.h"
#include "netdmx/netdmx.h"
#include "filtercommon/packetcrc.h"

namespace fuzz {

// The record list: type (1 byte), sequence step (1 byte), length (2 bytes,
// little-endian), payload (up to length bytes), each written out as a packet.
inline std::vector<BYTE> FramedPackets(const uint8_t* data, size_t size) {
    std::vector<BYTE> out;
    BYTE sequence = 0;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const BYTE type = data[pos];
        sequence = (BYTE)(sequence + data[pos + 1]);
        size_t cb = (size_t)data[pos + 2] | ((size_t)data[pos + 3] << 8);
        pos += 4;
        if (cb > size - pos) cb = size - pos;
        BYTE header[NetPacketHeaderSize];
        FramePacketHeader(header, type, sequence, cb);
        out.insert(out.end(), header, header + sizeof(header));
        if (cb > 0) {
            out.insert(out.end(), data + pos, data + pos + cb);
            BYTE crc[NetPacketCrcSize];
            FramePayloadCrc(crc, Crc16(data + pos, (DWORD)cb));
            out.insert(out.end(), crc, crc + sizeof(crc));
        }
        pos += cb;
    }
    return out;
}

// The demultiplexer as its own pull thread (or connecting input) drives it:
// the harness calls the header phase's and the receive path's steps itself.
class DirectDmx : public CNetDmx {
public:
    DirectDmx(HRESULT* phr) : CNetDmx(nullptr, phr) {}

    using CNetDmx::CloseRecording;
    using CNetDmx::HandleHeaderPacket;
    using CNetDmx::ReadStreamHeaders;

    // The reader the header phase reads from in place of a connected
    // input's (none: the input's, as in the filter); the caller keeps it
    // alive while the filter may use it.
    void SetUpstreamReader(IAsyncReader* pReader) { m_pUpstream = pReader; }
    IAsyncReader* GetUpstreamReader() override {
        if (!m_pUpstream) return CNetDmx::GetUpstreamReader();
        m_pUpstream->AddRef();
        return m_pUpstream;
    }

    // What a new connection or a new start of streaming leaves behind:
    // nothing parsed, out of sync, no decryption, no messages, no recording
    // under way.
    void StartOver() {
        Empty();
        m_insync = FALSE;
        m_expectedSequence = 0;
        ReleaseDecryption();
        ClearMessages();
        CloseRecording();
        CAutoLock lock(&m_csRecord);
        m_bRecordingStarted = FALSE;
    }

    // Running as far as the receive path sees it (recording is on only
    // then), without the pull thread that Run starts: the harness is the
    // pull thread.
    void SetRunning() { m_State = State_Running; }
    int MessageCount() {
        CAutoLock lock(&m_csMessages);
        return m_cMessages;
    }

private:
    IAsyncReader* m_pUpstream = nullptr;
};

}  // namespace fuzz
