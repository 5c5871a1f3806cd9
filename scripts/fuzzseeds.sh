#!/usr/bin/env bash
# Makes the fuzz targets' stream seeds from a real stream: a short generated
# clip (H.264 video, AAC audio) carried through the multiplexer into a .zks
# file by vorn-graph, then cut into packets and written into each target's
# corpus folder as small inputs (a few KB each) in the form its harness
# reads. Needs the ordinary build (build/) and python3.
#
#   scripts/fuzzseeds.sh [stream.zks]    (default: a fresh 6 s clip)
set -euo pipefail
cd "$(dirname "$0")/.."

bin=build/bin
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export VORN_PREFIX="$work/prefix"

stream="${1:-}"
if [ -z "$stream" ]; then
  "$bin/vorn-regsvr" --all >/dev/null
  # Six seconds, so that the multiplexer repeats its headers once (every
  # 5 s); small pictures and low rates keep the packets small.
  ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 \
         -f lavfi -i sine=frequency=440:sample_rate=22050 -t 6 \
         -c:v libx264 -g 20 -b:v 40k -pix_fmt yuv420p -c:a aac -ac 1 -b:a 24k "$work/clip.mp4"
  stream="$work/clip.zks"
  "$bin/vorn-graph" "Media File Source" location="$work/clip.mp4" \
    ! "VORN Network Multiplexer (2.0)" ! "File writer" location="$stream" >/dev/null
fi
echo "fuzzseeds: cutting $(stat -c %s "$stream") bytes of $stream"

python3 - "$stream" fuzz <<'EOF'
import os, struct, sys

data = open(sys.argv[1], 'rb').read()
root = sys.argv[2]
LIMIT = 4096

def packets(b):
    out, pos = [], 0
    while pos + 11 <= len(b):
        assert b[pos:pos + 4] == b'ZKSF', 'a stream file is whole packets'
        n = struct.unpack_from('<I', b, pos + 6)[0]
        size = 11 + n + (2 if n else 0)
        out.append((b[pos + 4], b[pos + 5], b[pos + 11:pos + 11 + n], b[pos:pos + size]))
        pos += size
    return out

pk = packets(data)
HEADER, DESCRIPTOR, SAMPLE = 0, 1, 2
headers = [i for i, p in enumerate(pk) if p[0] == HEADER]

def run(first, limit=LIMIT, skip=()):
    # Whole packets from `first` while they fit the limit.
    out, total = [], 0
    for i in range(first, len(pk)):
        if i in skip:
            continue
        if total + len(pk[i][3]) > limit:
            if out:
                break
            continue
        out.append(i)
        total += len(pk[i][3])
    return out

def raw(indices):
    return b''.join(pk[i][3] for i in indices)

def framed(indices):
    # The harnesses' record list: type, sequence step, length, payload.
    out, seq = b'', 0
    for i in indices:
        t, s, payload, _ = pk[i]
        out += bytes([t, (s - seq) & 0xFF]) + struct.pack('<H', len(payload)) + payload
        seq = s
    return out

def put(target, name, b):
    path = os.path.join(root, target, 'corpus', name)
    open(path, 'wb').write(b)
    print('fuzzseeds: %s/%s %d bytes' % (target, name, len(b)))

start = run(headers[0])
later = run(headers[1]) if len(headers) > 1 else run(headers[0] + 4)
# A few packets before the repeated headers: a receiver that joins late.
joining = run(max(headers[-1] - 3, 0))
lost = run(headers[0], skip={headers[0] + len(start) - 2})

for target, blocks in (('dmxreceive', (0x40, 0x05)), ('streamsetup', (0x3F, 0x02))):
    put(target, 'stream-start', bytes([blocks[0]]) + raw(start))
    put(target, 'stream-joining', bytes([blocks[1]]) + raw(joining))
    put(target, 'stream-start-records', bytes([0x80 | blocks[1]]) + framed(start))
    put(target, 'stream-lost-packet-records', bytes([0x80 | blocks[0]]) + framed(lost))
# Stream set-up through a live reader too (bit 6), the bytes arriving 8 and 1 at a time.
put('streamsetup', 'stream-start-live', bytes([0x47]) + raw(start))
put('streamsetup', 'stream-joining-live', bytes([0x40]) + raw(joining))
put('dmxreceive', 'stream-repeated-headers', bytes([0x11]) + raw(later))
put('netparse', 'stream-start', bytes([0xC0]) + raw(start))
put('netparse', 'stream-joining-tight-bound', bytes([0x7F]) + raw(joining))

# The video stream's descriptor and its first sample.
VIDEO = struct.pack('<IHH', 0x73646976, 0, 0x10) + bytes([0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
FORMATS = {  # GUID bytes -> index in the harnesses' format tables
    struct.pack('<IHH', 0x05589F80, 0xC356, 0x11CE) + bytes.fromhex('bf0100aa0055595a'): 0,
    struct.pack('<IHH', 0xF72A76A0, 0xEB0A, 0x11D0) + bytes.fromhex('ace40000c0cc16ba'): 1,
    struct.pack('<IHH', 0xE06D80E3, 0xDB46, 0x11CF) + bytes.fromhex('b4d100805f6cbbea'): 2,
}
video = next(p[2] for p in pk if p[0] == DESCRIPTOR and p[2][2:18] == VIDEO)
index, block = video[0], video[58:]
fmt = FORMATS.get(video[42:58], 6)
frame = next(p[2][18:] for p in pk if p[0] == SAMPLE and p[2][0] == index and p[2][1] & 0x04)
# paramsetcapture: kind (bits 0-2 format, bits 3-4 subtype: 0 = H264), block, sample.
put('paramsetcapture', 'stream-video-key-frame',
    bytes([fmt & 7]) + struct.pack('<H', len(block)) + block + frame[:LIMIT - len(block) - 3])
# mediatypematch: the stored type; the proposal cut to its video header and
# with biHeight's sign turned, or the same type again.
selector = (fmt & 7) << 2
hdr = 48 if fmt == 0 else 72
flip = [(hdr + 8 + k, b) for k, b in enumerate(struct.pack('<i', -struct.unpack_from('<i', block, hdr + 8)[0]))]
edits = [e for e in flip if e[0] < 256]
put('mediatypematch', 'stream-video-flipped',
    bytes([1, selector]) + struct.pack('<H', len(block)) + block + struct.pack('<H', hdr + 40) +
    bytes([len(edits)]) + b''.join(bytes(e) for e in edits))
put('mediatypematch', 'stream-video-same',
    bytes([0, selector]) + struct.pack('<H', len(block)) + block + bytes([selector]) +
    struct.pack('<H', len(block)) + block)
EOF
