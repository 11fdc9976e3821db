// Fuzz entry of the W62 family's reply decoders: the information, health and identity bodies,
// the maintenance readers of logs, mapping tables and status, and the drive-log dump, each over
// the long form of the NVMe tunnel of a simulated W62 drive whose every page read answers bytes
// of the input. The normal test run replays its seeds; a libFuzzer build (QSTEN2_BUILD_FUZZ) runs
// it for longer.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte 0 picks the body, byte 1 the completion status of one sub-command (0 for none) and byte
// 2 its sub-command; the rest is cut into one slice per page the bodies read, each slice repeated
// to fill its page.
int FuzzW62Replies(const uint8_t* data, size_t size);

// The same over the tunnel's short form (a 64-byte block with its CRC under SECURITY PROTOCOL
// OUT/IN, and 16 status bytes): a simulated W62 drive behind the bridge that takes that form.
int FuzzW62ShortReplies(const uint8_t* data, size_t size);
