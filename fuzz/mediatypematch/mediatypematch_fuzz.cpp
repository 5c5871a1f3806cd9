// The loose media-type comparison of the demultiplexer's outputs over
// arbitrary pairs of types: the stored type as a stream descriptor gave it
// and the one a downstream filter proposes, either built independently or
// the stored one with a few bytes changed and its block cut or extended
// (what a decoder routinely does), so that the comparison gets past its
// first checks. Every field read must lie inside both format blocks (ASan
// sees a read past them); the comparison is reflexive and symmetric.
//
// Input: for each type a selector byte (bits 0-1 major type, bits 2-4
// format type, bit 5 subtype) and a block length (2 bytes) then the block;
// the control byte's bit 0 derives the proposal from the stored type with
// an edit list of (offset, value) pairs and a new length.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzzinput.h"
#include "netdmx/mediatypematch.h"
#include "uuids.h"

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "mediatypematch", pszWhat); }

const GUID* const kMajors[] = {&MEDIATYPE_Video, &MEDIATYPE_Audio, &MEDIATYPE_Stream, &GUID_NULL};
const GUID* const kFormats[] = {&FORMAT_VideoInfo,    &FORMAT_VideoInfo2, &FORMAT_MPEG2Video, &FORMAT_MPEGVideo,
                                &FORMAT_WaveFormatEx, &FORMAT_None,       &GUID_NULL,         &FORMAT_VideoInfo};
const GUID* const kSubtypes[] = {&MEDIASUBTYPE_H264, &GUID_NULL};

// A type whose block is an exact heap copy, so that a read past it is seen.
struct Type {
    AM_MEDIA_TYPE mt = {};
    std::unique_ptr<BYTE[]> block;

    void Set(BYTE selector, const BYTE* pb, size_t cb) {
        mt.majortype = *kMajors[selector & 3];
        mt.formattype = *kFormats[(selector >> 2) & 7];
        mt.subtype = *kSubtypes[(selector >> 5) & 1];
        block.reset(cb ? new BYTE[cb] : nullptr);
        if (cb) std::memcpy(block.get(), pb, cb);
        mt.cbFormat = (ULONG)cb;
        mt.pbFormat = block.get();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const BYTE control = in.Byte();
    const BYTE selector = in.Byte();
    size_t cb = 0;
    const uint8_t* pb = in.Bytes(in.LE16() % 512, &cb);
    Type stored;
    stored.Set(selector, pb, cb);

    Type proposed;
    if (control & 1) {
        // The stored block, cut or extended with zeros to a new length, and
        // edited.
        std::vector<BYTE> block(pb, pb + cb);
        block.resize(in.LE16() % 512);
        for (int cEdits = in.Byte() % 8; cEdits > 0; cEdits--) {
            const size_t offset = in.Byte();
            const BYTE value = in.Byte();
            if (offset < block.size()) block[offset] = value;
        }
        proposed.Set((control & 2) ? in.Byte() : selector, block.data(), block.size());
    } else {
        const BYTE selectorB = in.Byte();
        size_t cbB = 0;
        const uint8_t* pbB = in.Bytes(in.LE16() % 512, &cbB);
        proposed.Set(selectorB, pbB, cbB);
    }

    const BOOL ab = MediaTypesMatchLoosely(proposed.mt, stored.mt);
    const BOOL ba = MediaTypesMatchLoosely(stored.mt, proposed.mt);
    Check(ab == ba, "the comparison is symmetric");
    Check(MediaTypesMatchLoosely(stored.mt, stored.mt) != FALSE, "a type matches itself");
    return 0;
}
