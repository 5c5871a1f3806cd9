// The check that a pin delivered exactly the frames of its stream: one
// sample per packet in file order, with the packet's times (100 ns from the
// file's start), key frames (every audio frame) as sync points and a
// discontinuity on the first sample only. Audio bytes are the packet's
// bytes; H.264 samples are Annex B with the packet's NAL units, and key
// frames carry the parameter sets of the container's avcC in front.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/platform/media/source/mediaprobe.h"
#include "tests/support/recordingsink.h"

namespace mediatest {

using vorn::test::ReceivedSample;
using vorn::test::RecordingSink;

struct NalUnit {
    int type = 0;
    std::vector<uint8_t> bytes;  // without the start code or length prefix
};

// Splits an Annex B byte stream at its start codes; *pStartsWithCode says
// whether the data begins with one.
std::vector<NalUnit> SplitAnnexB(const std::vector<uint8_t>& data, bool* pStartsWithCode);

// Up to maxMissingAtEnd of the stream's last frames may be missing (a file
// that ends inside a frame).
void ExpectStreamDelivered(const ProbedFile& probe, int stream, const std::vector<ReceivedSample>& samples,
                           size_t maxMissingAtEnd = 0);

}  // namespace mediatest
