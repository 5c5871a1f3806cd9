// The lenient comparison of a media type proposed to a demultiplexer output
// with the type its stream descriptor gave: video types may differ in what a
// decoder or renderer routinely changes (the format block's tail, the sign of
// biHeight for YUV layouts, a default frame time, empty rectangles).
#pragma once

#include "strmif.h"

// A: the proposed type; B: the stored one, which came from the network. Every
// field read lies inside both format blocks: a block shorter than its
// layout's video header makes the types differ.
BOOL MediaTypesMatchLoosely(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);
