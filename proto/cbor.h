// The CBOR item layer of the wire codec: a canonical writer of item heads,
// a reader of one head at a time (tags skipped), the validator that checks a
// whole item before anything is decoded from it, and the diagnostics that
// describe what was found. Heads are read and written through libcbor; the
// typed record layer (proto/codec.h) sits on top.
//
// Writing is canonical: definite lengths and shortest heads. Reading treats
// its input as hostile: one validating pass checks the whole first item
// (structure, declared lengths against the bytes present, nesting depth)
// without allocating by declared lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qelvo::proto {

// Nesting of arrays and maps beyond this depth is refused.
inline constexpr std::size_t kMaxDepth = 256;

// ---------------------------------------------------------------- writing

// Runs twice per encoding: once counting (default-constructed) and once
// filling a buffer of exactly the counted size, so no growing buffer ever
// leaves stray copies of secret state in freed memory.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::span<std::uint8_t> out) : out_(out), writing_(true) {}
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void put_uint(std::uint64_t value);
  void put_bytes(std::span<const std::uint8_t> bytes);
  void put_text(std::string_view text);
  void put_array(std::size_t count);
  void put_map(std::size_t count);
  void put_null();
  // A fixed-size key or signature: an array of one unsigned integer per byte.
  void put_byte_array(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return size_; }
  bool failed() const { return failed_; }

 private:
  void head(std::size_t (*encode)(std::size_t, unsigned char*, std::size_t), std::size_t arg);
  void raw(std::span<const std::uint8_t> bytes);
  void emit(const std::uint8_t* p, std::size_t n);

  std::span<std::uint8_t> out_;
  std::size_t size_ = 0;
  bool writing_ = false;
  bool failed_ = false;
};

// ---------------------------------------------------------------- reading

// One item head as the typed layer sees it; tags have already been skipped.
struct Head {
  enum class Kind : std::uint8_t {
    Unsigned,
    Negative,  // value holds n for the integer -1 - n
    Bytes,
    Text,
    Array,
    Map,
    Float,
    Bool,
    Null,
    Undefined,
    Break,
  };
  Kind kind = Kind::Null;
  std::uint64_t value = 0;  // integer, bool, or element/pair count of a definite container
  double real = 0;
  bool indefinite = false;
  std::size_t offset = 0;              // where the head (after any tags) starts
  std::span<const std::uint8_t> data;  // string contents
  std::size_t end = 0;                 // just past the head and any string contents
};

// serde-style description of what was found, for "invalid type: {}, expected {}".
std::string describe(const Head& head);

using Status = std::expected<void, std::string>;
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}
std::unexpected<std::string> invalid_type(const Head& found, std::string_view expected);
std::unexpected<std::string> invalid_value(const Head& found, std::string_view expected);
std::unexpected<std::string> invalid_length(std::uint64_t length, std::string_view expected);

// Walks an input already validated by `validate`; every operation still
// reports errors instead of trusting that.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  // The head at the cursor, tags skipped, without consuming it.
  std::expected<Head, std::string> peek() const;
  // Consumes the head at the cursor (for strings, also their contents).
  std::expected<Head, std::string> take();
  // Consumes one whole item, containers included.
  Status skip();
  std::size_t position() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Checks that the input begins with one complete, well-formed item nested at
// most kMaxDepth deep; returns its length. Errors name their byte offset.
std::expected<std::size_t, std::string> validate(std::span<const std::uint8_t> input);

// ---------------------------------------------------------------- diagnostics

// " at offset N": the position that structural errors name.
std::string at_offset(std::size_t offset);
// Text as diagnostics show it: quotes and backslashes escaped, control
// characters as \u{..}.
void append_escaped(std::string& out, std::string_view text);
// "[1, 2, 3]".
void debug_bytes(std::string& out, std::span<const std::uint8_t> bytes);
// The text in double quotes, escaped.
void debug_text(std::string& out, std::string_view text);
// serde-style "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_one_of(std::span<const std::string_view> names);
// True when the head is a text string equal to `name`.
bool text_equals(const Head& key, std::string_view name);

}  // namespace qelvo::proto
