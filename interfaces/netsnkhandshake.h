// The sink's connection handshake as both ends speak it: the four handshake
// packets' payload layouts and the seven 16-byte salts. The sink and every
// client use these same values; changing one breaks every peer.
//
// Digests, nonces and keys are 16-byte strings (MD5 outputs). Text is
// UTF-16LE without terminator.
#pragma once

#include "wintypes.h"

inline constexpr int NetSnkDigestSize = 16;

// EncryptionOffer (type 6, sink to client): mode, serverNonce N.
inline constexpr DWORD NetSnkOfferPayloadSize = 17;
// EncryptionAnswer (type 0x81, client to sink): mode, answerProof
// MD5(N | R | answer salt), clientNonce R. Exactly this size.
inline constexpr DWORD NetSnkAnswerPayloadSize = 33;
// LogonChallenge (type 5, sink to client): challenge C.
inline constexpr DWORD NetSnkChallengePayloadSize = 16;
// LogonResponse (type 0x80, client to sink): clientValue V, logonProof
// MD5(Hu | Hp | V | C), then the user name; at least this size.
inline constexpr DWORD NetSnkResponseMinPayloadSize = 32;

// The only encryption mode offered and answered.
inline constexpr BYTE NetSnkEncryptionModeRC4 = 1;

// Send key = MD5(N | send-key salt); receive key = MD5(R | receive-key
// salt). The sink sends with the send key; a client decrypts with it and
// encrypts with the receive key.
inline constexpr BYTE NetSnkOfferSalt[16] = {0x3b, 0x91, 0x0e, 0x5a, 0xc7, 0x24, 0x68, 0xf1,
                                             0x0d, 0xa2, 0x57, 0x8c, 0xe3, 0x36, 0x19, 0x7f};
inline constexpr BYTE NetSnkAnswerSalt[16] = {0x84, 0x2f, 0xd6, 0x13, 0x6b, 0xe9, 0x50, 0x3c,
                                              0xa7, 0x71, 0x0b, 0xc4, 0x9e, 0x25, 0xf8, 0x62};
inline constexpr BYTE NetSnkSendKeySalt[16] = {0x5e, 0xc3, 0x72, 0x09, 0xb1, 0x4d, 0xe6, 0x28,
                                               0x93, 0x1a, 0x7c, 0xd5, 0x40, 0xbf, 0x66, 0x0e};
inline constexpr BYTE NetSnkReceiveKeySalt[16] = {0xd2, 0x07, 0x8b, 0x64, 0x3f, 0xa9, 0x15, 0xec,
                                                  0x58, 0x36, 0xc1, 0x7a, 0x0f, 0x94, 0x2d, 0xb3};
inline constexpr BYTE NetSnkChallengeSalt[16] = {0x19, 0xe4, 0x5b, 0xa0, 0x72, 0x0c, 0xd8, 0x3e,
                                                 0xb6, 0x61, 0x97, 0x2a, 0xf3, 0x48, 0x05, 0xcd};
inline constexpr BYTE NetSnkUserNameSalt[16] = {0x6f, 0x2b, 0x90, 0xd7, 0x04, 0x5c, 0xe1, 0x83,
                                                0x3a, 0xc8, 0x16, 0x7d, 0xa5, 0x59, 0xee, 0x21};
inline constexpr BYTE NetSnkPasswordSalt[16] = {0xa4, 0x50, 0x1d, 0xf6, 0x8e, 0x33, 0xc9, 0x07,
                                                0x6a, 0xbd, 0x42, 0x95, 0x1f, 0xe8, 0x74, 0x0b};
