// The values client and server must share for the password handshake and the
// key services.  They are part of the protocol both peers speak, so they are
// fixed here, once, and included by both sides.
#pragma once

// Key and chaining value of the key-from-text service.
inline constexpr unsigned char cuFixedKey[8] = {0x7E, 0xFE, 0x86, 0xFC, 0x5C, 0x46, 0x90, 0x2F};
inline constexpr unsigned char cuFixedChain[8] = {0xEA, 0xE9, 0xC8, 0xA4, 0x95, 0xFC, 0xF9, 0xC6};
// Chaining value of the VerUpd password encipherment.
inline constexpr unsigned char cuVerUpdChain[8] = {0x5A, 0x3C, 0x96, 0x0F, 0xE1, 0x27, 0x4B, 0xD8};
// The fixed 16-byte handshake input; its first 8 bytes are the chaining
// value of every handshake encipherment, the 8-byte answer to the server's
// challenge included.
inline constexpr unsigned char cuHandshakeInput[16] = {0xC7, 0x19, 0x62, 0xAE, 0x3B, 0x80, 0x5D, 0xF4,
                                                       0x0E, 0x93, 0x71, 0x2A, 0xB6, 0x48, 0xE5, 0x1D};
