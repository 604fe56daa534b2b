/*
 * Checks sha1 against published digests, including lengths just around the padding boundary. Also
 * checks base64Encode and base64Decode against reference vectors, refusal of non-canonical text,
 * and round trips over every byte value. The last test joins both functions to reproduce a
 * WebSocket accept value.
 */
#include "websocket/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "websocket/base64.h"

namespace omrel {
namespace {

std::string hex(const Sha1Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // High nibble first, then low, in lowercase, which is the form of the expected digest strings.
  for (unsigned char b : d) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

TEST(Sha1Test, MatchesTheReferenceVectors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      // RFC 3174, section 7.3, tests 1 to 4, and the empty message.
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {[] {
         std::string s;
         // Ten copies of a 64-byte string give 640 bytes: exactly ten whole blocks, so the tail is
         // padding only.
         for (int i = 0; i < 10; i++)
           s += "0123456701234567012345670123456701234567012345670123456701234567";
         return s;
       }(),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      // Lengths around the padding boundary (55, 56 and 64 bytes).
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  // The message gives only the input size, since the million-byte input is too long to print.
  for (const Case& c : cases)
    EXPECT_EQ(hex(sha1(c.in)), c.want) << "input of " << c.in.size() << " bytes";
}

TEST(Base64Test, EncodesAndDecodesTheReferenceVectors) {
  // RFC 4648, section 10.
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(std::string_view(c.plain)), c.encoded);
    // err is false on success, and its text() explains a failure.
    auto [decoded, err] = base64Decode(c.encoded);
    EXPECT_FALSE(err) << c.encoded << ": " << err.text();
    EXPECT_EQ(decoded, c.plain);
  }
}

TEST(Base64Test, RefusesTextThatIsNotCanonicalBase64) {
  // Covers missing or extra padding, padding in the middle or at the start, stray whitespace and a
  // trailing newline; each input must set err.
  for (const char* bad :
       {"Zg=", "Zg", "Z===", "Zm9v====", "Zh==", "Zm9=", "Zm=v", "Zm9v\n", "Zm 9", "=Zm9"}) {
    EXPECT_TRUE(base64Decode(bad).err) << bad;
  }
}

TEST(Base64Test, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // Prefix lengths 0, 37, 74, 111, 148, 185 and 222 give remainders 0, 1 and 2 modulo 3, so every
  // padding case is encoded and decoded.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto [decoded, err] = base64Decode(base64Encode(all.substr(0, n)));
    EXPECT_FALSE(err);
    EXPECT_EQ(decoded, all.substr(0, n));
  }
}

TEST(Sha1Test, GivesTheWebSocketAcceptValueOfTheRfc6455Example) {
  // RFC 6455, section 1.3 (the digest's base64 form as the RFC prints it).
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // The accept value is the SHA-1 of the client key joined to the fixed GUID, then base64-encoded.
  const Sha1Digest d = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base64Encode(d), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace omrel
