// CNetParse: the receive buffer of every reader of the packet stream. It
// finds valid packets in arbitrary input and drops what cannot be one.
//
// Readers put bytes in (ReserveTail and CommitTail or a raise of m_cbUsed, or
// Append), then while FindPacket returns 0 handle the packet at m_pData and
// RemovePacket; when it returns 1 they read more. A found packet always
// starts at m_pData: header there, payload at m_pData + 11, its checksum
// behind the payload.
//
// Packets are consumed in place: RemovePacket moves m_pData past the packet
// instead of moving the rest of the buffer down, and the bytes still
// unconsumed go down to the start of the block once, when FindPacket runs
// out of packets (once per block received). Between FindPacket returning 1
// and the next call, m_pData is the start of the block as in any CBuffer,
// unless the block is shared (below): its consumed bytes then stay in front.
// So the cost of a stream is linear in its bytes whatever they hold: no byte
// is moved more than once per block received, and the payload checksums of
// overlapping candidate packets come from one running checksum index
// instead of being computed again over the same bytes.
//
// Readers change the contents only through ReserveTail, CommitTail, a raise
// of m_cbUsed, Append, Empty and Clear (the index of running checksums follows
// those).
//
// Blocks shared with holders elsewhere. A reader may hand out the bytes of
// the packet at m_pData without copying them: ShareBlock gives it a
// reference on the block they lie in. From then on the buffer never moves or
// overwrites that block's bytes: the next rebase or growth starts a fresh
// block (a spare one whose holders have all gone, else a new one) and
// leaves the old one to its holders; the last of them frees it. The blocks
// left to holders count against a byte limit, past which ShareBlock refuses
// and the reader copies instead, so holders that never let go cannot make the
// buffer set aside more than that limit beside its own block. A buffer that
// never shares a block behaves as one without sharing at all.
//
// Owned by one reading thread; no lock. Holders may release their
// references on any thread.
#pragma once

#include <atomic>
#include <vector>

#include "filtercommon/buffer.h"
#include "interfaces/netpacket.h"

// A block of bytes shared between the parse buffer that filled it and the
// holders of parts of it; freed by the last Release, on whichever thread.
class CParseBlock {
public:
    CParseBlock(const CParseBlock&) = delete;
    CParseBlock& operator=(const CParseBlock&) = delete;

    // A block of its own holding a copy of cb bytes (for a holder that cannot
    // share the parse buffer's), with one reference; NULL without memory.
    static CParseBlock* CreateCopy(const void* pSource, LONG cb);

    void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    BYTE* Memory() const { return m_pMemory; }

private:
    friend class CNetParse;
    CParseBlock(BYTE* pMemory, LONG cbMemory, PFN_BUFFER_FREE pfnFree);
    ~CParseBlock() = default;
    // Only its creator holds it: no other thread can take a reference, so
    // the answer stays true until the creator shares it again. Acquires the
    // last holder's accesses to the bytes.
    bool IsOnlyHolder() const { return m_cRef.load(std::memory_order_acquire) == 1; }
    // Deletes the block object but keeps its memory, which the caller takes
    // over. Only by the sole holder.
    BYTE* TakeMemory();

    std::atomic<LONG> m_cRef;
    BYTE* m_pMemory;
    const LONG m_cbMemory;
    PFN_BUFFER_FREE m_pfnFree;
};

class CNetParse : public CBuffer {
public:
    // cbMaxPayload: the largest payload this reader accepts; a header that
    // announces more is treated as damaged. Never above NetPacketMaxPayload.
    explicit CNetParse(DWORD cbMaxPayload = NetPacketMaxPayload);
    ~CNetParse() override;

    // 0: a complete, valid packet begins at m_pData, and every byte that
    // stood before it has been dropped. 1: no complete valid packet yet;
    // what cannot begin one has been dropped and the rest moved to the start
    // of an unshared block (at most 10 bytes when no valid header was seen; a valid header whose
    // payload is still missing stays at the start with all bytes after it).
    int FindPacket();
    // FindPacket for the last bytes of a stream that has ended: no byte will
    // follow, so a valid header whose packet is incomplete can never become
    // a packet. It is dropped like a damaged one and the scan goes on behind
    // its first byte; 1 then means no packet at all is left, and at most 10
    // bytes remain.
    int FindPacketAtEnd();
    // After FindPacket returned 1, for a stream that has ended: how many of
    // the used bytes, counted back from their end, belong to a packet that
    // the end cut off (a valid header whose payload is missing, or the
    // start of the magic bytes with the rest of the header missing); 0 when
    // what is left can begin no packet.
    LONG CutPacketBytes() const;
    // The address of cb free bytes after the used ones; NULL when the buffer
    // cannot grow or cb < 0.
    BYTE* ReserveTail(LONG cb);
    // The first cb bytes at the address the last ReserveTail handed out are
    // data now, behind the used ones, as if appended. E_INVALIDARG, with
    // nothing changed, for more than the free tail holds (or cb < 0): the
    // reservation was smaller, or the buffer changed since.
    HRESULT CommitTail(LONG cb);
    // Drops the packet that FindPacket left at the start. E_UNEXPECTED, with
    // nothing dropped, when the buffer does not hold a whole packet there.
    HRESULT RemovePacket();

    // As CBaseBuffer's, on the bytes from m_pData on. The block grows by
    // half its size at least, so a large packet arriving in many small
    // blocks is not copied once per block.
    HRESULT Append(const void* pSource, LONG cb);
    BOOL Reserve(LONG cb) override;
    void Empty();
    void Clear() override;

    void SetMaxPayload(DWORD cbMaxPayload);
    DWORD GetMaxPayload() const { return m_cbMaxPayload; }

    // A reference, for the caller, on the block that holds the bytes from
    // m_pData to m_pData + m_cbUsed: they stay where they are and unchanged
    // until the caller releases it. NULL when sharing this block would leave
    // more than the share limit of bytes to holders; the caller copies then.
    CParseBlock* ShareBlock();
    // The bytes of blocks left to their holders (those released since the
    // last sweep included) beside the buffer's own block: at most the share
    // limit.
    LONGLONG SharedBytes() const;
    void SetShareLimit(LONGLONG cbLimit) { m_cbShareLimit = cbLimit; }
    // Blocks left to holders are given up by then: ShareBlock refuses once
    // they pass this many bytes.
    static constexpr LONGLONG kDefaultShareLimit = 67108864;

private:
    // The block is shared: moves the unconsumed bytes to a block nobody
    // else holds (cbNeeded bytes at least, the same size as now at least),
    // leaving this one to its holders. FALSE without memory; then nothing
    // changed.
    BOOL MoveToFreshBlock(LONG cbNeeded);
    // Lets go of the blocks whose holders are all gone, keeping them as
    // spares up to kMaxSpares.
    void SweepShared();
    // Drops the buffer's reference on its block, leaving the memory to the
    // holders (m_pData is then NULL) or, with no holder left, to the buffer.
    void UnshareBlock();
    void ReleaseShared();

    int Find(bool bAtEnd);
    // Moves the unconsumed bytes to the start of the block.
    void Rebase();
    // The first cb bytes at m_pData are gone: moves m_pData on and keeps the
    // checksum index valid for what follows. pAnchor: the running state at
    // the new front when the caller took it already (see m_bPacketAnchor).
    void Consume(LONG cb, const WORD* pAnchor = NULL);
    // Payload checksum of the cb bytes at pb (pb at or after m_pData).
    WORD PayloadCrc(const BYTE* pb, DWORD cb);

    // Running CRC-16 states along the stream, so that the checksum of any
    // stretch [a, b) is state(b) XOR Crc16Shift(state(a) XOR Crc16Init, b - a)
    // without reading the stretch again. Positions are stream offsets
    // (m_llPos is that of m_pData). The anchor is the state at the current
    // front; checkpoints lie every kCrcStep bytes from m_llCrcOrigin, those
    // before the anchor unused.
    WORD CrcStateAt(ULONGLONG llPos);
    void ResetCrcIndex();

    static constexpr ULONGLONG kCrcStep = 256;

    DWORD m_cbMaxPayload;
    // Bytes of the block before m_pData: consumed, not yet moved out.
    LONG m_cbHead;
    // Stream offset of m_pData.
    ULONGLONG m_llPos;
    WORD m_crcAnchor;
    ULONGLONG m_llCrcOrigin;
    std::vector<WORD> m_crcStates;
    size_t m_iCrcFirst;
    // m_llPos + m_cbUsed when the index was last consulted; fewer used
    // bytes since then mean the contents were replaced.
    ULONGLONG m_llCrcSeenEnd;
    // The end of the last payload checked directly (PayloadCrc).
    ULONGLONG m_llDirectCrcEnd;
    // The running state at the end of the packet FindPacket found, taken
    // before the reader saw the packet: readers may change a packet in place
    // (decryption), so RemovePacket must not read its bytes again.
    BOOL m_bPacketAnchor;
    WORD m_crcPacketAnchor;

    // The buffer's reference on its current block once it has been shared;
    // NULL while nobody else holds it.
    CParseBlock* m_pBlockRef;
    // Earlier blocks left to their holders, each with one reference of the
    // buffer's, swept when their holders are gone.
    std::vector<CParseBlock*> m_shared;
    // Blocks whose holders have all gone, the buffer's alone, for the next
    // moves: at most kMaxSpares. Fresh memory would cost a page fault per
    // page on its first filling.
    struct Spare {
        BYTE* pMemory;
        LONG cbMemory;
    };
    std::vector<Spare> m_spares;
    static constexpr size_t kMaxSpares = 2;
    LONGLONG m_cbShareLimit;
};
