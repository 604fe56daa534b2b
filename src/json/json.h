// The JSON reader and writer every message of the bridge goes through.
//
// Reading: validate() checks that a text is exactly one JSON value (optionally
// surrounded by space, tab, CR or LF; no byte-order mark; at most 10000 nested
// arrays and objects). readRecord() reads an object into caller-owned fields
// described by a table of Field (member names matched without regard to case,
// the last matching member winning, unknown members ignored); nothing is
// stored unless the whole text is valid. readFieldMap() keeps a whole message
// as a FieldMap: for each top-level member its unescaped name and the exact
// bytes of its value, found in the message, which the map owns.
//
// Writing: compact JSON, object members in ascending byte order of their
// names, strings with a fixed set of escapes (<, > and &, U+2028 and U+2029,
// control characters; a byte that is not valid UTF-8 becomes \ufffd). A raw
// value is re-written compactly and must be one complete JSON value, or the
// message is not written at all (out is left as it was).
//
// Everything here is a pure function over its arguments, callable from any
// thread; a FieldMap may be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytebuf.h"
#include "base/error.h"

namespace omrel::json {

// Nesting allowed by the reader; the outermost array or object is level one.
inline constexpr int maxDepth = 10000;

// Every failure of validity (syntax, empty input, data after the value, a
// byte-order mark, too deep nesting) is recognised as errSyntax.
extern const Error& errSyntax;
// Nesting deeper than maxDepth; also recognised as errSyntax.
extern const Error& errTooDeep;
// A valid text whose value (or a member's value) has a JSON type the field
// it is read into does not take.
extern const Error& errWrongType;
// writeMembers was given names that are not strictly ascending.
extern const Error& errUnsorted;

// Nil when text is exactly one JSON value.
Error validate(std::string_view text);

// One field of a record: the member name it takes (ASCII; compared without
// regard to case) and where the value goes. Built with the functions below;
// the pointers must stay valid during readRecord.
struct Field {
  enum class Kind : uint8_t { text, integer, boolean, raw, object };
  std::string_view name;
  Kind kind = Kind::text;
  std::string* str = nullptr;  // text, raw
  int64_t* num = nullptr;      // integer
  bool* flag = nullptr;        // boolean; for object, whether it is present
  std::span<const Field> sub;  // object
};

// A JSON string, unescaped. null leaves it unchanged.
constexpr Field text(std::string_view name, std::string* t) {
  return Field{name, Field::Kind::text, t, nullptr, nullptr, {}};
}
// An integer literal within int64 range (no fraction, no exponent). null
// leaves it unchanged.
constexpr Field integer(std::string_view name, int64_t* t) {
  return Field{name, Field::Kind::integer, nullptr, t, nullptr, {}};
}
// true or false. null leaves it unchanged.
constexpr Field boolean(std::string_view name, bool* t) {
  return Field{name, Field::Kind::boolean, nullptr, nullptr, t, {}};
}
// Any value, as the exact bytes it has in the text (null gives "null").
constexpr Field raw(std::string_view name, std::string* t) {
  return Field{name, Field::Kind::raw, t, nullptr, nullptr, {}};
}
// An optional nested record: an object sets *present and is read into sub;
// null makes it absent (*present = false).
constexpr Field object(std::string_view name, bool* present, std::span<const Field> sub) {
  return Field{name, Field::Kind::object, nullptr, nullptr, present, sub};
}

// Reads the object in text into fields. A top-level null succeeds and sets
// nothing; any other non-object fails with errWrongType. A member of the
// wrong type leaves its field unchanged, the others are still applied, and
// the result is errWrongType. An invalid text (errSyntax) sets nothing.
Error readRecord(std::string_view text, std::span<const Field> fields);

// The text of raw when raw is exactly one JSON string (no space around it),
// unescaped as readRecord unescapes a text field; nullopt for any other value
// and for anything that is not valid JSON.
std::optional<std::string> readString(std::string_view raw);

// A whole message kept as its top-level members: entries sorted by name (byte
// order), names unique (the last of a repeated name wins). Names are the
// unescaped member names, values the exact bytes of each value. The map owns
// the message itself and refers into it: 8 bytes per surviving member (where
// its name starts and where its value ends), and a name that had to be
// unescaped is kept beside it. Whatever the message's shape, the map holds at
// most three times the message's size plus a few dozen bytes, the message
// included, and for ordinary messages little more than the message. Views it
// hands out stay valid as long as the map (moves keep them valid).
class FieldMap {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;  // name, raw value

  // The members in name order, decoded as they are visited.
  class Entries {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = Entry;
      iterator() = default;
      Entry operator*() const { return map_->at(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      friend class Entries;
      iterator(const FieldMap* m, size_t i) : map_(m), i_(i) {}
      const FieldMap* map_ = nullptr;
      size_t i_ = 0;
    };
    Entry operator[](size_t i) const { return map_->at(i); }
    size_t size() const { return map_->size(); }
    bool empty() const { return map_->empty(); }
    iterator begin() const { return {map_, 0}; }
    iterator end() const { return {map_, map_->size()}; }

   private:
    friend class FieldMap;
    explicit Entries(const FieldMap* m) : map_(m) {}
    const FieldMap* map_;
  };

  FieldMap() = default;
  FieldMap(FieldMap&&) noexcept = default;
  FieldMap& operator=(FieldMap&&) noexcept = default;
  FieldMap(const FieldMap& other);
  FieldMap& operator=(const FieldMap& other);

  // The raw value of the member called name (exact bytes), if there is one.
  std::optional<std::string_view> find(std::string_view name) const;
  Entries entries() const { return Entries(this); }
  Entries::iterator begin() const { return entries().begin(); }
  Entries::iterator end() const { return entries().end(); }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  // The member at position i (i < size()).
  Entry at(size_t i) const;
  // The bytes the map holds: the message's buffer, the members and the
  // unescaped names. For tests only.
  size_t heldBytes() const {
    return text_.capacity() + names_.capacity() + members_.capacity() * sizeof(Member);
  }
  // Gives up the message's buffer (for a BufferPool); the map is empty after.
  ByteBuffer releaseStore() &&;

  // One member. name is where its name starts in the message, after the
  // opening quotation mark (the name ends at the next one, and the value
  // starts after the colon and white space that follow); with unescapedFlag
  // set it is an offset into names_ instead, where the value's start and the
  // unescaped name's length come before the name (lengths as 7-bit groups,
  // low group first). valueEnd is where the value ends in the message.
  struct Member {
    static constexpr uint32_t unescapedFlag = uint32_t{1} << 31;
    uint32_t name;
    uint32_t valueEnd;
  };
  // The name and value of m in a message text with its unescaped names.
  static Entry decode(std::string_view text, std::string_view names, Member m);

 private:
  friend Result<FieldMap> buildFieldMap(std::string_view message, ByteBuffer* owned,
                                        std::span<const Field> record, BufferPool* stores);

  ByteBuffer text_;              // the message
  std::string names_;            // unescaped names, as Member says
  std::vector<Member> members_;  // in name order
};

// The largest message readFieldMap takes (offsets into it fit 31 bits with
// room to spare); a larger one fails with errTooLarge.
inline constexpr size_t maxFieldMapMessage = size_t{1} << 29;
// A message whose members and unescaped names would take more than twice its
// size to hold beside it (only names made mostly of bytes that are not UTF-8
// can, each such byte becoming a three-byte U+FFFD), or one above
// maxFieldMapMessage.
extern const Error& errTooLarge;

// Reads message, which must be an object or null (an empty map), into a map
// (which keeps a copy of the message: the caller may reuse its buffer at
// once).
Result<FieldMap> readFieldMap(std::string_view message);

// readFieldMap and readRecord(message, record) in one pass over the text:
// record's fields are set as readRecord sets them (names without regard to
// case, the last match winning, a value of the wrong type failing the read),
// and the map is returned only when both reads succeed. A top-level null
// gives an empty map and sets nothing.
Result<FieldMap> readFieldMap(std::string_view message, std::span<const Field> record);

// The same, with the copy of the message in a buffer taken from stores when
// one there fits within the bound above, and otherwise allocated with up to
// an eighth more room than this message needs (within the same bound and the
// largest buffer stores keeps), so that it fits the next message of about
// the same size once it is handed back to stores.
Result<FieldMap> readFieldMap(std::string_view message, std::span<const Field> record,
                              BufferPool* stores);

// The same without the copy: a map with members takes message's buffer
// itself (message is left empty, with no capacity) when its capacity is
// within the bound above, and otherwise copies it as the overload before
// does, leaving message as it was. A failed read leaves message as it was.
Result<FieldMap> readFieldMap(ByteBuffer& message, std::span<const Field> record,
                              BufferPool* stores);

// A raw JSON value to be re-written compactly.
struct Raw {
  std::string_view text;
};
using Value = std::variant<std::string, int64_t, bool, Raw>;
using Object = std::map<std::string, Value, std::less<>>;

// Appends obj as compact JSON. Fails, leaving out unchanged, when a Raw is not
// one complete JSON value.
Error writeObject(const Object& obj, std::string& out);

// Appends s as a JSON string.
void writeString(std::string_view s, std::string& out);

// Appends raw re-written compactly (white space outside strings removed,
// <, >, &, U+2028 and U+2029 escaped, every other byte copied). Fails, leaving
// out unchanged, when raw is not one complete JSON value.
Error writeRaw(std::string_view raw, std::string& out);

// Appends an object made of (name, raw value) members whose names are already
// strictly ascending in byte order (FieldMap::entries() gives them so). Fails,
// leaving out unchanged, on a value that is not one complete JSON value or
// names out of order (errUnsorted).
Error writeMembers(std::span<const std::pair<std::string_view, std::string_view>> sorted,
                   std::string& out);

// Appends the members of fields as an object, leaving out those whose names
// are in drop (byte for byte) and with the members of set added, replacing a
// member of the same name. set's names must be strictly ascending and its
// values are checked like writeMembers'; the map's values are valid already,
// which makes this the fast way to pass a message on (the deliver message).
// Fails, leaving out unchanged, as writeMembers does.
Error writeFieldMap(const FieldMap& fields, std::span<const std::string_view> drop,
                    std::span<const std::pair<std::string_view, std::string_view>> set,
                    std::string& out);
// The same into a ByteBuffer, whose room for the message is not zero-filled
// before it is written (the relay loop's frame buffer).
Error writeFieldMap(const FieldMap& fields, std::span<const std::string_view> drop,
                    std::span<const std::pair<std::string_view, std::string_view>> set,
                    ByteBuffer& out);

}  // namespace omrel::json
