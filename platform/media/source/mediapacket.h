// MediaPacket: one compressed frame on its way from the reader thread to a
// pin's delivery thread, with its times already in stream time (100 ns,
// relative to the start of the file).
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

#include "strmif.h"

struct AVPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketFree>;

struct MediaPacket {
    AVPacketPtr packet;
    int stream = -1;
    bool hasStart = false;
    bool hasStop = false;
    bool key = false;
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
};
