// Compacting a JSON value that is known to be valid, 64 bytes at a time.
//
// In a valid text the bytes that need attention can be told apart without
// following the grammar: a byte of 0x20 or below is white space (control
// characters cannot appear inside strings), and it is dropped unless it is a
// space inside a string; '<', '>', '&' and 0xE2 appear only inside strings.
// Which bytes are inside strings follows from the quotes that no backslash
// escapes, by a running XOR over their positions. Each block of 64 bytes is
// then copied as a few runs.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "json/scan.h"
#include "platform/bytescan.h"

namespace omrel::json::detail {

namespace {

constexpr size_t kChunk = 64;
// Readable bytes a chunk needs: a run is copied as a whole 64 bytes wherever
// it starts, which costs less than fitting the copy to its length.
constexpr size_t kWindow = 2 * kChunk;
// Room the output keeps beyond what it is known to need, for the same reason.
constexpr size_t kSlack = compactSlack;
static_assert(kSlack >= kChunk);

// Bit i set when an odd number of the bits 0..i of x are set.
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Out is std::string or ByteBuffer; the room written into is not filled first
// where Out allows it.
template <class Out>
class Compactor {
 public:
  Compactor(Out& out, std::string_view in) : out_(out), end_(in.data() + in.size()) {
    const size_t at = out_.size();
    resizeForOverwrite(out_, at + in.size() + kSlack);
    w_ = out_.data() + at;
  }

  void run(const char* p) {
    alignas(16) char buf[kWindow];  // a copy of the last chunks, padded
    while (p < end_) {
      const size_t left = static_cast<size_t>(end_ - p);
      const size_t n = left < kChunk ? left : kChunk;
      const char* src = p;
      if (left < kWindow) {
        // The end of the value is outside any string, so padding it with
        // spaces adds only bytes that are dropped.
        std::memcpy(buf, p, left);
        std::memset(buf + left, ' ', kWindow - left);
        src = buf;
      }
      chunk(src, p);
      p += n;
    }
  }

  void finish() { resizeForOverwrite(out_, static_cast<size_t>(w_ - out_.data())); }

 private:
  // Compacts the 64 bytes at src (a copy of the input at p, or p itself).
  void chunk(const char* src, const char* p) {
    uint64_t quote = 0, backslash = 0, space = 0, escapable = 0;
    for (size_t k = 0; k < kChunk; k += bytescan::blockSize) {
      const bytescan::CompactClasses c = bytescan::compactClasses(src + k);
      quote |= uint64_t{c.quote} << k;
      backslash |= uint64_t{c.backslash} << k;
      space |= uint64_t{c.space} << k;
      escapable |= uint64_t{c.escapable} << k;
    }
    uint64_t escaped = 0;  // bytes a backslash escapes
    if (backslash != 0 || escapeCarry_) {
      if (escapeCarry_) {
        escaped = 1;
        backslash &= ~uint64_t{1};
        escapeCarry_ = false;
      }
      while (backslash != 0) {
        const int i = std::countr_zero(backslash);
        if (i == 63) {
          escapeCarry_ = true;
        } else {
          escaped |= uint64_t{2} << i;
        }
        // An escaped backslash starts nothing.
        backslash &= ~(uint64_t{1} << i) & ~escaped;
      }
    }
    const uint64_t inside = prefixXor(quote & ~escaped) ^ inString_;
    inString_ = (inside >> 63) != 0 ? ~uint64_t{0} : 0;

    uint64_t drop = (space & ~inside) | dropCarry_;
    dropCarry_ = 0;  // refilled below for the next chunk
    uint64_t replace = 0;
    for (uint64_t e = escapable; e != 0; e &= e - 1) {
      const int i = std::countr_zero(e);
      if (src[i] != '\xe2') {
        replace |= uint64_t{1} << i;
      } else if (src[i + 1] == '\x80' && (src[i + 2] == '\xa8' || src[i + 2] == '\xa9')) {
        // U+2028 or U+2029: the first byte is replaced, the other two dropped
        // (they may lie in the next chunk).
        replace |= uint64_t{1} << i;
        for (int k = i + 1; k <= i + 2; ++k) {
          if (k < 64) {
            drop |= uint64_t{1} << k;
          } else {
            dropCarry_ |= uint64_t{1} << (k - 64);
          }
        }
      }
    }
    if ((drop | replace) == 0) {
      copy(src, kChunk);
      return;
    }
    const uint64_t events = drop | replace;
    size_t pos = 0;
    while (pos < kChunk) {
      const uint64_t ahead = events & (~uint64_t{0} << pos);
      if (ahead == 0) {
        copy(src + pos, kChunk - pos);
        break;
      }
      const auto e = static_cast<size_t>(std::countr_zero(ahead));
      copy(src + pos, e - pos);
      if ((replace >> e) & 1) {
        escape(src + e, p + e);
        pos = e + 1;
      } else {
        const uint64_t kept = ~drop & (~uint64_t{0} << e);
        pos = kept == 0 ? kChunk : static_cast<size_t>(std::countr_zero(kept));
      }
    }
  }

  // Copies n <= 64 bytes from src, which is readable for 64 bytes.
  void copy(const char* src, size_t n) {
    std::memcpy(w_, src, kChunk);
    w_ += n;
  }

  void escape(const char* src, const char* at) {
    const char* text;
    switch (*src) {
      case '<':
        text = "\\u003c";
        break;
      case '>':
        text = "\\u003e";
        break;
      case '&':
        text = "\\u0026";
        break;
      default:
        text = src[2] == '\xa8' ? "\\u2028" : "\\u2029";
    }
    // Room for the escape and for every input byte after it.
    const size_t need = 6 + static_cast<size_t>(end_ - at) + kSlack;
    const size_t used = static_cast<size_t>(w_ - out_.data());
    if (out_.size() - used < need) {
      resizeForOverwrite(out_, std::max(out_.size() * 2, used + need));
      w_ = out_.data() + used;
    }
    std::memcpy(w_, text, 6);
    w_ += 6;
  }

  Out& out_;
  const char* end_;
  char* w_;
  uint64_t inString_ = 0;     // all ones when the next chunk starts inside a string
  uint64_t dropCarry_ = 0;    // bytes of the next chunk to drop
  bool escapeCarry_ = false;  // the next chunk's first byte is escaped
};

template <class Out>
void compact(std::string_view valid, Out& out) {
  Compactor<Out> c(out, valid);
  c.run(valid.data());
  c.finish();
}

}  // namespace

void compactValid(std::string_view valid, std::string& out) { compact(valid, out); }
void compactValid(std::string_view valid, ByteBuffer& out) { compact(valid, out); }

}  // namespace omrel::json::detail
