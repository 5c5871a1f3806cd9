// The RC4 packet layer of an encrypted sink connection, applied to one whole
// packet in place (header at pbPacket, payload and checksum behind it).
//
// On the wire every packet carries RC4PayloadFlag in its type; the header
// checksum covers the type as sent; a non-empty payload is XORed with the
// RC4 keystream of a fresh cipher keyed with MD5(sequence byte | direction
// key), and its checksum covers the payload as sent. Lengths never change.
//
// The layer hides the payload from casual observers only: RC4 and MD5 are
// broken primitives and nothing protects the packets beyond their CRCs.
#pragma once

#include "wintypes.h"

// Plain packet to wire form: sets the flag, encrypts, fixes both checksums.
void ApplyRC4PacketLayer(BYTE* pbPacket, const BYTE key[16]);
// Wire form back to the plain packet: clears the flag, decrypts, fixes both
// checksums. The caller has checked that the flag is set.
void RemoveRC4PacketLayer(BYTE* pbPacket, const BYTE key[16]);
