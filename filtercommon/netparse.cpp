#include "filtercommon/netparse.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "filtercommon/packetcrc.h"

namespace {

// Payloads up to this size are checked directly: the index pays off only
// where a stretch may be checked more than once at a real cost.
constexpr DWORD kDirectCrcMax = 64;

// A block's next size when it must grow: half as large again, within a
// LONG.
LONGLONG GrownSize(LONGLONG cbNow) {
    const LONGLONG cbGrown = cbNow + cbNow / 2;
    return cbGrown > INT32_MAX ? INT32_MAX : cbGrown;
}

}  // namespace

CParseBlock::CParseBlock(BYTE* pMemory, LONG cbMemory, PFN_BUFFER_FREE pfnFree)
    : m_cRef(1), m_pMemory(pMemory), m_cbMemory(cbMemory), m_pfnFree(pfnFree) {}

CParseBlock* CParseBlock::CreateCopy(const void* pSource, LONG cb) {
    if (cb < 0 || (cb > 0 && pSource == NULL)) return NULL;
    BYTE* pMemory = (BYTE*)malloc(cb > 0 ? (size_t)cb : 1);
    if (pMemory == NULL) return NULL;
    if (cb > 0) memcpy(pMemory, pSource, (size_t)cb);
    CParseBlock* pBlock = new (std::nothrow) CParseBlock(pMemory, cb, free);
    if (pBlock == NULL) free(pMemory);
    return pBlock;
}

void CParseBlock::Release() {
    // The last holder's reads of the bytes come before the free.
    if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (m_pMemory != NULL) m_pfnFree(m_pMemory);
    delete this;
}

BYTE* CParseBlock::TakeMemory() {
    BYTE* pMemory = m_pMemory;
    delete this;
    return pMemory;
}

CNetParse::CNetParse(DWORD cbMaxPayload)
    : m_cbMaxPayload(NetPacketMaxPayload),
      m_cbHead(0),
      m_llPos(0),
      m_crcAnchor(Crc16Init),
      m_llCrcOrigin(0),
      m_iCrcFirst(0),
      m_llCrcSeenEnd(0),
      m_llDirectCrcEnd(0),
      m_bPacketAnchor(FALSE),
      m_crcPacketAnchor(0),
      m_pBlockRef(NULL),
      m_cbShareLimit(kDefaultShareLimit) {
    SetMaxPayload(cbMaxPayload);
    ResetCrcIndex();
}

// CBuffer's destructor frees m_pData: it must be the block as allocated,
// and not one that holders still read.
CNetParse::~CNetParse() {
    if (m_pData != NULL) {
        m_pData -= m_cbHead;
        m_cbCapacity += m_cbHead;
    }
    m_cbHead = 0;
    UnshareBlock();
    ReleaseShared();
}

CParseBlock* CNetParse::ShareBlock() {
    if (m_pData == NULL) return NULL;
    if (m_pBlockRef == NULL) {
        SweepShared();
        const LONG cbBlock = m_cbHead + m_cbCapacity;
        if (SharedBytes() + cbBlock > m_cbShareLimit) return NULL;
        m_pBlockRef = new (std::nothrow) CParseBlock(m_pData - m_cbHead, cbBlock, m_pfnFree);
        if (m_pBlockRef == NULL) return NULL;
    }
    m_pBlockRef->AddRef();
    return m_pBlockRef;
}

LONGLONG CNetParse::SharedBytes() const {
    LONGLONG cb = 0;
    for (const CParseBlock* pBlock : m_shared) cb += pBlock->m_cbMemory;
    return cb;
}

void CNetParse::SweepShared() {
    size_t iKept = 0;
    for (CParseBlock* pBlock : m_shared) {
        if (!pBlock->IsOnlyHolder()) {
            m_shared[iKept++] = pBlock;
        } else if (m_spares.size() < kMaxSpares) {
            const LONG cbMemory = pBlock->m_cbMemory;
            m_spares.push_back({pBlock->TakeMemory(), cbMemory});
        } else {
            pBlock->Release();
        }
    }
    m_shared.resize(iKept);
}

BOOL CNetParse::MoveToFreshBlock(LONG cbNeeded) {
    LONGLONG cbBlock = (LONGLONG)m_cbHead + m_cbCapacity;
    if (cbBlock < cbNeeded) {
        // Grows as Reserve does, by half at least.
        cbBlock = GrownSize(cbBlock);
        if (cbBlock < cbNeeded) cbBlock = cbNeeded;
    }
    SweepShared();
    BYTE* pNew = NULL;
    for (size_t i = m_spares.size(); i-- > 0;) {
        if (m_spares[i].cbMemory < cbBlock) continue;
        pNew = m_spares[i].pMemory;
        cbBlock = m_spares[i].cbMemory;
        m_spares.erase(m_spares.begin() + (ptrdiff_t)i);
        break;
    }
    if (pNew == NULL) {
        pNew = (BYTE*)m_pfnRealloc(NULL, (SIZE_T)cbBlock);
        if (pNew == NULL) return FALSE;
    }
    if (m_cbUsed > 0) memcpy(pNew, m_pData, (size_t)m_cbUsed);
    m_shared.push_back(m_pBlockRef);
    m_pBlockRef = NULL;
    m_pData = pNew;
    m_cbCapacity = (LONG)cbBlock;
    m_cbHead = 0;
    return TRUE;
}

// With m_pData at the start of the block.
void CNetParse::UnshareBlock() {
    if (m_pBlockRef == NULL) return;
    if (m_pBlockRef->IsOnlyHolder()) {
        m_pBlockRef->TakeMemory();
    } else {
        m_pBlockRef->Release();
        m_pData = NULL;
        m_cbUsed = 0;
        m_cbCapacity = 0;
    }
    m_pBlockRef = NULL;
}

void CNetParse::ReleaseShared() {
    for (CParseBlock* pBlock : m_shared) pBlock->Release();
    m_shared.clear();
    for (const Spare& spare : m_spares) m_pfnFree(spare.pMemory);
    m_spares.clear();
}

void CNetParse::SetMaxPayload(DWORD cbMaxPayload) {
    m_cbMaxPayload = cbMaxPayload < NetPacketMaxPayload ? cbMaxPayload : NetPacketMaxPayload;
}

void CNetParse::Rebase() {
    if (m_cbHead == 0) return;
    if (m_pBlockRef != NULL) {
        // Holders point into the consumed bytes: they stay until the block
        // is full (Reserve moves to a fresh one then).
        if (!m_pBlockRef->IsOnlyHolder()) return;
        m_pBlockRef->TakeMemory();
        m_pBlockRef = NULL;
    }
    BYTE* pBlock = m_pData - m_cbHead;
    if (m_cbUsed > 0) memmove(pBlock, m_pData, (size_t)m_cbUsed);
    m_pData = pBlock;
    m_cbCapacity += m_cbHead;
    m_cbHead = 0;
}

BOOL CNetParse::Reserve(LONG cb) {
    if (m_cbCapacity >= cb) return TRUE;
    if (m_pBlockRef != NULL && !m_pBlockRef->IsOnlyHolder()) return MoveToFreshBlock(cb);
    Rebase();
    if (m_cbCapacity >= cb) return TRUE;
    const LONGLONG cbGrown = GrownSize(m_cbCapacity);
    if (cbGrown > cb && CBaseBuffer::Reserve((LONG)cbGrown)) return TRUE;
    return CBaseBuffer::Reserve(cb);
}

HRESULT CNetParse::Append(const void* pSource, LONG cb) {
    if (cb < 0) return E_INVALIDARG;
    if (cb == 0) return S_OK;
    if (pSource == NULL) return E_POINTER;
    const LONGLONG cbTotal = UsedAfter(cb);
    if (cbTotal < 0) return E_OUTOFMEMORY;
    const BYTE* pbSource = (const BYTE*)pSource;
    if (m_cbCapacity < cbTotal) {
        // Growing may move the block and moving the bytes down may overwrite
        // the consumed ones: a source inside the block goes through a copy.
        const BYTE* pBlock = m_pData == NULL ? NULL : m_pData - m_cbHead;
        if (pBlock != NULL && pbSource >= pBlock && pbSource < m_pData + m_cbCapacity) {
            std::vector<BYTE> copy(pbSource, pbSource + cb);
            if (!Reserve((LONG)cbTotal)) return E_OUTOFMEMORY;
            memcpy(m_pData + m_cbUsed, copy.data(), (size_t)cb);
            m_cbUsed = (LONG)cbTotal;
            return S_OK;
        }
        if (!Reserve((LONG)cbTotal)) return E_OUTOFMEMORY;
    }
    memmove(m_pData + m_cbUsed, pbSource, (size_t)cb);
    m_cbUsed = (LONG)cbTotal;
    return S_OK;
}

void CNetParse::Empty() {
    m_cbUsed = 0;
    Rebase();
    ResetCrcIndex();
}

void CNetParse::Clear() {
    if (m_pData != NULL) {
        m_pData -= m_cbHead;
        m_cbCapacity += m_cbHead;
    }
    m_cbHead = 0;
    UnshareBlock();
    ReleaseShared();
    CBuffer::Clear();
    ResetCrcIndex();
}

void CNetParse::ResetCrcIndex() {
    m_bPacketAnchor = FALSE;
    m_crcAnchor = Crc16Init;
    m_llCrcOrigin = m_llPos;
    m_crcStates.assign(1, Crc16Init);
    m_iCrcFirst = 0;
    m_llCrcSeenEnd = m_llPos + (ULONGLONG)m_cbUsed;
    m_llDirectCrcEnd = m_llPos;
}

// The state at llPos, from the nearest known state before it: the anchor at
// m_llPos or a checkpoint, extending the checkpoints over new bytes first.
// m_llPos <= llPos <= m_llPos + m_cbUsed. Checkpoints from m_iCrcFirst on
// lie at or after m_llPos, so the bytes they start from are still here.
WORD CNetParse::CrcStateAt(ULONGLONG llPos) {
    ULONGLONG llFrom = m_llPos;
    WORD crc = m_crcAnchor;
    // Before the first checkpoint kept (the origin may lie past the front
    // once the unused ones are let go), the anchor is at most one step away.
    const ULONGLONG i = llPos < m_llCrcOrigin ? 0 : (llPos - m_llCrcOrigin) / kCrcStep;
    if (llPos >= m_llCrcOrigin && i >= m_iCrcFirst) {
        while (m_crcStates.size() <= i) {
            const size_t iLast = m_crcStates.size() - 1;
            const ULONGLONG llLast = m_llCrcOrigin + iLast * kCrcStep;
            m_crcStates.push_back(Crc16(m_pData + (llLast - m_llPos), (size_t)kCrcStep, m_crcStates[iLast]));
        }
        const ULONGLONG llCheck = m_llCrcOrigin + i * kCrcStep;
        if (llCheck >= llFrom) {
            llFrom = llCheck;
            crc = m_crcStates[(size_t)i];
        }
    }
    return Crc16(m_pData + (llFrom - m_llPos), (size_t)(llPos - llFrom), crc);
}

WORD CNetParse::PayloadCrc(const BYTE* pb, DWORD cb) {
    if (cb <= kDirectCrcMax) return Crc16(pb, cb);
    const ULONGLONG llStart = m_llPos + (ULONGLONG)(pb - m_pData);
    // A stretch that no earlier direct check has read and the index does not
    // reach yet is read once in one run, which is what a well-formed stream
    // always asks for. Every later candidate over the same bytes goes through
    // the index, so no byte is read directly more than once.
    const ULONGLONG llIndexEnd = m_llCrcOrigin + (m_crcStates.size() - 1) * kCrcStep;
    if (llStart >= m_llDirectCrcEnd && llStart >= llIndexEnd) {
        m_llDirectCrcEnd = llStart + cb;
        return Crc16(pb, cb);
    }
    const WORD stateEnd = CrcStateAt(llStart + cb);
    const WORD stateStart = CrcStateAt(llStart);
    return (WORD)(stateEnd ^ Crc16Shift((WORD)(stateStart ^ Crc16Init), cb));
}

void CNetParse::Consume(LONG cb, const WORD* pAnchor) {
    if (cb <= 0) return;
    const ULONGLONG llNew = m_llPos + (ULONGLONG)cb;
    const ULONGLONG llLastCheck = m_llCrcOrigin + (m_crcStates.size() - 1) * kCrcStep;
    if (llNew <= llLastCheck) {
        // Inside the indexed stretch: keep it, anchored at the new front.
        m_crcAnchor = pAnchor != NULL ? *pAnchor : CrcStateAt(llNew);
        m_iCrcFirst = (size_t)((llNew - m_llCrcOrigin + kCrcStep - 1) / kCrcStep);
        if (m_iCrcFirst >= 4096 && m_iCrcFirst * 2 >= m_crcStates.size()) {
            m_crcStates.erase(m_crcStates.begin(), m_crcStates.begin() + (ptrdiff_t)m_iCrcFirst);
            m_llCrcOrigin += m_iCrcFirst * kCrcStep;
            m_iCrcFirst = 0;
        }
        m_llPos = llNew;
    } else {
        // Nothing indexed lies ahead; the index starts again at the front.
        m_llPos = llNew;
        m_crcAnchor = Crc16Init;
        m_llCrcOrigin = llNew;
        m_crcStates.assign(1, Crc16Init);
        m_iCrcFirst = 0;
    }
    m_pData += cb;
    m_cbUsed -= cb;
    m_cbCapacity -= cb;
    m_cbHead += cb;
}

int CNetParse::FindPacket() { return Find(false); }

int CNetParse::FindPacketAtEnd() { return Find(true); }

LONG CNetParse::CutPacketBytes() const {
    if (m_pData == NULL || m_cbUsed <= 0) return 0;
    // FindPacket leaves a valid header whose packet is incomplete at the
    // start; without one, at most the last ten bytes, among which the
    // magic bytes of a header cut short may begin.
    if (m_cbUsed >= NetPacketHeaderSize) {
        const DWORD cbPayload = NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset);
        if (memcmp(m_pData, NetPacketMagicBytes, sizeof(NetPacketMagicBytes)) == 0 &&
            Crc8(m_pData + PacketHeaderTypeOffset, PacketHeaderCrcSpan - PacketHeaderTypeOffset, Crc8AfterMagic) ==
                m_pData[PacketHeaderCrcOffset] &&
            cbPayload <= m_cbMaxPayload && NetPacketSize(cbPayload) > (ULONGLONG)m_cbUsed) {
            return m_cbUsed;
        }
    }
    const LONG cbFrom = m_cbUsed > NetPacketHeaderSize - 1 ? m_cbUsed - (NetPacketHeaderSize - 1) : 0;
    for (LONG i = cbFrom; i < m_cbUsed; i++) {
        const LONG cbLeft = m_cbUsed - i;
        const size_t cbMagic =
            cbLeft < (LONG)sizeof(NetPacketMagicBytes) ? (size_t)cbLeft : sizeof(NetPacketMagicBytes);
        if (memcmp(m_pData + i, NetPacketMagicBytes, cbMagic) == 0) return cbLeft;
    }
    return 0;
}

// Resynchronisation is byte by byte: a damaged packet is not skipped as a
// whole, the scan goes on at its second byte, so a valid packet that starts
// inside a damaged one is still found. Only positions holding 'Z' can start a
// packet, so memchr jumps over the others; the result is the same as testing
// every position in turn.
int CNetParse::Find(bool bAtEnd) {
    if (m_pData == NULL) return 1;
    const ULONGLONG llEnd = m_llPos + (ULONGLONG)m_cbUsed;
    // Fewer bytes than last time: the contents were replaced behind our back.
    if (llEnd < m_llCrcSeenEnd) ResetCrcIndex();
    m_llCrcSeenEnd = llEnd;

    const BYTE* const pEnd = m_pData + m_cbUsed;
    const BYTE* p = m_pData;
    int result = 1;
    for (;;) {
        ptrdiff_t r = pEnd - p;
        if (r < NetPacketHeaderSize) break;
        const BYTE* pMagic = (const BYTE*)memchr(p, NetPacketMagicBytes[0], (size_t)(r - NetPacketHeaderSize + 1));
        if (pMagic == NULL) {
            p = pEnd - (NetPacketHeaderSize - 1);
            break;
        }
        p = pMagic;
        r = pEnd - p;
        if (memcmp(p, NetPacketMagicBytes, sizeof(NetPacketMagicBytes)) == 0 &&
            Crc8(p + PacketHeaderTypeOffset, PacketHeaderCrcSpan - PacketHeaderTypeOffset, Crc8AfterMagic) ==
                p[PacketHeaderCrcOffset]) {
            DWORD cbPayload = NetPacketReadLE32(p + PacketHeaderPayloadLengthOffset);
            if (cbPayload == 0) {
                result = 0;
                break;
            }
            // A larger length counts as a damaged header: otherwise one hostile
            // header with a matching CRC-8 would make us wait for data forever.
            if (cbPayload <= m_cbMaxPayload) {
                if (NetPacketSize(cbPayload) > (ULONGLONG)r) {
                    // Incomplete: wait for the rest, unless none will come.
                    if (!bAtEnd) break;
                } else {
                    const BYTE* pPayload = p + NetPacketHeaderSize;
                    if (PayloadCrc(pPayload, cbPayload) == NetPacketReadLE16(pPayload + cbPayload)) {
                        result = 0;
                        break;
                    }
                }
            }
        }
        ++p;
    }

    m_bPacketAnchor = FALSE;
    if (result == 0) {
        const ULONGLONG llPacketEnd =
            m_llPos + (ULONGLONG)(p - m_pData) + NetPacketSize(NetPacketReadLE32(p + PacketHeaderPayloadLengthOffset));
        if (llPacketEnd <= m_llCrcOrigin + (m_crcStates.size() - 1) * kCrcStep) {
            m_crcPacketAnchor = CrcStateAt(llPacketEnd);
            m_bPacketAnchor = TRUE;
        }
    }
    Consume((LONG)(p - m_pData));
    if (result == 1) Rebase();
    return result;
}

BYTE* CNetParse::ReserveTail(LONG cb) {
    BYTE* pb = NULL;
    if (FAILED(GetWritePointer(&pb, cb))) return NULL;
    return pb;
}

HRESULT CNetParse::CommitTail(LONG cb) {
    if (cb < 0 || (cb > 0 && m_pData == NULL) || cb > m_cbCapacity - m_cbUsed) return E_INVALIDARG;
    m_cbUsed += cb;
    return S_OK;
}

HRESULT CNetParse::RemovePacket() {
    if (m_pData == NULL || m_cbUsed < NetPacketHeaderSize) return E_UNEXPECTED;
    ULONGLONG cbPacket = NetPacketSize(NetPacketReadLE32(m_pData + PacketHeaderPayloadLengthOffset));
    if (cbPacket > (ULONGLONG)m_cbUsed) return E_UNEXPECTED;
    const BOOL bAnchor = m_bPacketAnchor;
    m_bPacketAnchor = FALSE;
    Consume((LONG)cbPacket, bAnchor ? &m_crcPacketAnchor : NULL);
    if (m_cbUsed == 0) Rebase();
    return S_OK;
}
