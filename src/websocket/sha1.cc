/*
 * Computes the SHA-1 digest of a byte string in one pass. Each whole 64-byte block goes straight
 * to compress. The remaining 0 to 63 bytes are padded into a tail of one or two blocks. The five
 * state words are then written out big-endian as the 20-byte digest.
 */
#include "websocket/sha1.h"

#include <cstdint>
#include <cstring>

namespace omrel {
namespace {

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t h[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) {
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
  }
  // Expands the 16 message words into the 80-word schedule that the rounds read. Each new word is
  // the XOR of four earlier ones, rotated left by one.
  for (int i = 16; i < 80; i++) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d, k = 0xca62c1d6;
    }
    const uint32_t t = rotl(a, 5) + f + e + k + w[i];
    // Shifts the five working variables by one place per round; only b is rotated, and the new a
    // is the round's sum t.
    e = d, d = c, c = rotl(b, 30), b = a, a = t;
  }
  // Adds the block's result into the running state, so each block builds on the one before it.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

}  // namespace

Sha1Digest sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  const uint64_t bits = uint64_t{n} * 8;
  // After this loop n is the leftover count, 0 to 63; a 64-byte input leaves n = 0, so the tail
  // holds only padding.
  for (; n >= 64; p += 64, n -= 64) compress(h, p);

  // The tail: the remaining bytes, a one bit, zeros, and the length in bits.
  unsigned char tail[128] = {};
  if (n > 0) std::memcpy(tail, p, n);
  tail[n] = 0x80;
  // The 0x80 byte and the 8-byte length must both fit. For n = 55, 0x80 lands at index 55 and the
  // length fills 56 to 63: one block. For n = 56, there is no room for the length after 0x80, so a
  // second block is used.
  const size_t tailLen = n < 56 ? 64 : 128;
  // Writes the bit count big-endian into the last eight bytes of the tail, lowest byte last.
  for (int i = 0; i < 8; i++) tail[tailLen - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(h, tail);
  if (tailLen == 128) compress(h, tail + 64);

  Sha1Digest out;
  for (int i = 0; i < 5; i++) {
    out[4 * i] = static_cast<unsigned char>(h[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(h[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(h[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(h[i]);
  }
  return out;
}

}  // namespace omrel
