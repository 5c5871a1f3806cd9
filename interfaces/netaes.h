// The AES layer of the packet stream, shared by the multiplexer that
// encrypts and the demultiplexer that decrypts. Both ends must use the same
// two constants:
//   key hash      = MD5(key text as UTF-16LE without terminator, NetAesKeyConstant,
//                       sequence byte of the EncryptedStreamHeader, 16-byte salt)
//   verifier      = MD5(the same input followed by NetAesVerifierConstant)
//   AES key       = CryptDeriveKey(CALG_AES_128 or CALG_AES_256, key hash)
// Every encrypted payload is padded PKCS#7-style to whole cipher blocks and
// encrypted in CBC mode with a zero vector; one chain runs from an
// EncryptedStreamHeader through every encrypted packet up to the next one.
#pragma once

#include "wintypes.h"

inline constexpr int NetAesConstantSize = 16;

// Hashed right after the key text into the key-text hash.
inline constexpr BYTE NetAesKeyConstant[NetAesConstantSize] = {0x6B, 0x1E, 0xC4, 0x39, 0xA2, 0x57, 0x0D, 0xF8,
                                                               0x93, 0x2C, 0x71, 0xB6, 0x4F, 0xE0, 0x15, 0x8A};
// Hashed into the verifier after the sequence byte and the salt.
inline constexpr BYTE NetAesVerifierConstant[NetAesConstantSize] = {0xD5, 0x62, 0x0B, 0x9E, 0x37, 0xC8, 0x4A, 0xF1,
                                                                    0x26, 0x8D, 0xB3, 0x5C, 0xE9, 0x70, 0x14, 0xA7};
