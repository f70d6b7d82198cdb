/*
 * Implements both directions of the item layer over one libcbor head at a time. Writer methods
 * funnel into emit, which either counts or copies. On the reading side libcbor's callbacks fill a
 * RawHead, read_head checks it against the input, and walk strings heads together into whole items
 * for validate and Reader::skip, while Reader::peek and take hand out single heads. Errors are
 * returned as text, with structural ones naming a byte offset, and string heads refer to the input
 * buffer, which must therefore outlive them.
 */
#include "proto/cbor.h"

#include <cbor.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/secret.h"
#include "base/utf8.h"

namespace qelvo::proto {

// ---------------------------------------------------------------- writing

Writer::~Writer() = default;

// The counting pass just adds to size_; the filling pass also copies. Both must make the same
// calls, or the counted size will not match the buffer. On overflow nothing is copied and size_
// stays put, but later smaller writes may still land, so failed() has to be checked before the
// output is used.
void Writer::emit(const std::uint8_t* p, std::size_t n) {
  if (writing_) {
    // Compares against the room left instead of adding n to size_, which could wrap; the min keeps
    // the subtraction from going below zero.
    if (n > out_.size() - std::min(size_, out_.size())) {
      failed_ = true;
      return;
    }
    std::memcpy(out_.data() + size_, p, n);
  }
  size_ += n;
}

void Writer::head(std::size_t (*encode)(std::size_t, unsigned char*, std::size_t),
                  std::size_t arg) {
  // A head is at most 9 bytes and holds only a length or a count.
  std::uint8_t scratch[9];
  std::size_t n = encode(arg, scratch, sizeof scratch);
  if (n == 0) {
    failed_ = true;
    return;
  }
  emit(scratch, n);
}

void Writer::raw(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, which must not reach memcpy.
  if (!bytes.empty()) emit(bytes.data(), bytes.size());
}

// libcbor picks the shortest form: 23 takes one byte, 24 takes two.
void Writer::put_uint(std::uint64_t value) {
  std::uint8_t scratch[9];
  std::size_t n = cbor_encode_uint(value, scratch, sizeof scratch);
  if (n == 0) {
    failed_ = true;
    return;
  }
  emit(scratch, n);
  // Integers may be fields of secret records.
  base::wipe(scratch, sizeof scratch);
}

void Writer::put_bytes(std::span<const std::uint8_t> bytes) {
  head(cbor_encode_bytestring_start, bytes.size());
  raw(bytes);
}

void Writer::put_text(std::string_view text) {
  head(cbor_encode_string_start, text.size());
  raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void Writer::put_array(std::size_t count) {
  head(cbor_encode_array_start, count);
}

void Writer::put_map(std::size_t count) {
  head(cbor_encode_map_start, count);
}

void Writer::put_null() {
  std::uint8_t scratch[1];
  if (cbor_encode_null(scratch, sizeof scratch) != 1) {
    failed_ = true;
    return;
  }
  emit(scratch, 1);
}

// Byte values from 24 up cost two bytes, so a 32-byte key takes 34 to 66 bytes, including the
// two-byte array head.
void Writer::put_byte_array(std::span<const std::uint8_t> bytes) {
  put_array(bytes.size());
  for (auto b : bytes) put_uint(b);
}

// ---------------------------------------------------------------- heads

std::string at_offset(std::size_t offset) {
  return " at offset " + std::to_string(offset);
}

namespace {

// What one call of the streaming decoder reported.
struct RawHead {
  Head head;
  // When set, the item itself is still to come: head.kind keeps its default, and just offset and
  // end have meaning.
  bool tag = false;
  bool indefinite_string = false;
};

RawHead& ctx(void* p) {
  return *static_cast<RawHead*>(p);
}

// The narrower callbacks widen into this one, so the typed layer sees the value but not the width
// it was sent in.
void on_uint(void* p, std::uint64_t v) {
  ctx(p).head.kind = Head::Kind::Unsigned;
  ctx(p).head.value = v;
}
void on_uint8(void* p, std::uint8_t v) {
  on_uint(p, v);
}
void on_uint16(void* p, std::uint16_t v) {
  on_uint(p, v);
}
void on_uint32(void* p, std::uint32_t v) {
  on_uint(p, v);
}
// Keeps the raw argument n of -1 - n, because the integer itself can be below the int64_t range.
void on_negint(void* p, std::uint64_t v) {
  ctx(p).head.kind = Head::Kind::Negative;
  ctx(p).head.value = v;
}
void on_negint8(void* p, std::uint8_t v) {
  on_negint(p, v);
}
void on_negint16(void* p, std::uint16_t v) {
  on_negint(p, v);
}
void on_negint32(void* p, std::uint32_t v) {
  on_negint(p, v);
}
// Stores a view into the input, not a copy.
void on_bytes(void* p, cbor_data data, std::size_t n) {
  ctx(p).head.kind = Head::Kind::Bytes;
  ctx(p).head.data = {data, n};
}
void on_text(void* p, cbor_data data, std::size_t n) {
  ctx(p).head.kind = Head::Kind::Text;
  ctx(p).head.data = {data, n};
}
// A callback cannot return an error, so this leaves a flag that read_head turns into one.
void on_indef_string(void* p) {
  ctx(p).indefinite_string = true;
}
void on_array(void* p, std::size_t n) {
  ctx(p).head.kind = Head::Kind::Array;
  ctx(p).head.value = n;
}
// value stays 0 here and means nothing; readers must test indefinite before using it as a count.
void on_indef_array(void* p) {
  ctx(p).head.kind = Head::Kind::Array;
  ctx(p).head.indefinite = true;
}
void on_map(void* p, std::size_t n) {
  ctx(p).head.kind = Head::Kind::Map;
  ctx(p).head.value = n;
}
void on_indef_map(void* p) {
  ctx(p).head.kind = Head::Kind::Map;
  ctx(p).head.indefinite = true;
}
void on_tag(void* p, std::uint64_t) {
  ctx(p).tag = true;
}
void on_float(void* p, float v) {
  ctx(p).head.kind = Head::Kind::Float;
  ctx(p).head.real = v;
}
void on_double(void* p, double v) {
  ctx(p).head.kind = Head::Kind::Float;
  ctx(p).head.real = v;
}
void on_undefined(void* p) {
  ctx(p).head.kind = Head::Kind::Undefined;
}
void on_null(void* p) {
  ctx(p).head.kind = Head::Kind::Null;
}
void on_bool(void* p, bool v) {
  ctx(p).head.kind = Head::Kind::Bool;
  ctx(p).head.value = v ? 1 : 0;
}
void on_break(void* p) {
  ctx(p).head.kind = Head::Kind::Break;
}

// Starts from libcbor's do-nothing set, so a callback not assigned here is still a valid pointer.
const cbor_callbacks kCallbacks = [] {
  cbor_callbacks c = cbor_empty_callbacks;
  c.uint8 = on_uint8;
  c.uint16 = on_uint16;
  c.uint32 = on_uint32;
  c.uint64 = on_uint;
  c.negint8 = on_negint8;
  c.negint16 = on_negint16;
  c.negint32 = on_negint32;
  c.negint64 = on_negint;
  c.byte_string_start = on_indef_string;
  c.byte_string = on_bytes;
  c.string_start = on_indef_string;
  c.string = on_text;
  c.indef_array_start = on_indef_array;
  c.array_start = on_array;
  c.indef_map_start = on_indef_map;
  c.map_start = on_map;
  c.tag = on_tag;
  c.float2 = on_float;
  c.float4 = on_float;
  c.float8 = on_double;
  c.undefined = on_undefined;
  c.null = on_null;
  c.boolean = on_bool;
  c.indef_break = on_break;
  return c;
}();

// Reads the one head (or tag) that starts at pos.
std::expected<RawHead, std::string> read_head(std::span<const std::uint8_t> in, std::size_t pos) {
  // Also guards the in[pos] access and the in.size() - pos subtractions below.
  if (pos >= in.size()) return fail("unexpected end of input" + at_offset(pos));
  RawHead raw;
  raw.head.offset = pos;
  if ((in[pos] >> 5) == 6) {
    // Tags are read here rather than by libcbor, which refuses the unassigned
    // small tag numbers; their numbers do not matter, since tags are skipped.
    std::size_t info = in[pos] & 31;
    // The low five bits give the size of the tag head: below 24 the number is in the byte itself,
    // 24 to 27 add 1, 2, 4 or 8 bytes, and 28 to 31 are malformed. 0xc6 is one byte long; 0xd8
    // (24) is two.
    std::size_t length = info < 24 ? 1 : info <= 27 ? 1 + (std::size_t{1} << (info - 24)) : 0;
    if (length == 0) return fail("malformed or unsupported item" + at_offset(pos));
    if (length > in.size() - pos) return fail("unexpected end of input" + at_offset(pos));
    raw.tag = true;
    raw.head.end = pos + length;
    return raw;
  }
  auto result = cbor_stream_decode(in.data() + pos, in.size() - pos, &kCallbacks, &raw);
  switch (result.status) {
    case CBOR_DECODER_FINISHED:
      break;
    case CBOR_DECODER_NEDATA:
      return fail("unexpected end of input" + at_offset(pos));
    case CBOR_DECODER_ERROR:
    default:
      return fail("malformed or unsupported item" + at_offset(pos));
  }
  if (raw.indefinite_string)
    return fail("indefinite-length strings are not supported" + at_offset(pos));
  // A zero-byte read would leave end at pos, and walk would loop on the same head for ever.
  if (result.read == 0 || result.read > in.size() - pos)
    return fail("malformed or unsupported item" + at_offset(pos));
  raw.head.end = pos + result.read;
  if (raw.head.kind == Head::Kind::Bytes || raw.head.kind == Head::Kind::Text) {
    // The string must lie entirely inside the input and end where the item ends.
    const auto* first = raw.head.data.data();
    const auto* limit = in.data() + raw.head.end;
    if (first < in.data() + pos || first > limit ||
        raw.head.data.size() != static_cast<std::size_t>(limit - first))
      return fail("malformed or unsupported item" + at_offset(pos));
  }
  return raw;
}

// Walks one whole item starting at pos without recursion; returns the
// position just after it. Declared counts are only compared against the bytes
// left, never used to allocate.
std::expected<std::size_t, std::string> walk(std::span<const std::uint8_t> in, std::size_t pos) {
  // One open container. Keys and values of a map count as separate items, so a map of 3 pairs
  // expects 6.
  struct Frame {
    std::uint64_t remaining;  // items still expected (definite containers)
    bool indefinite;
    bool map;
    std::uint64_t seen;  // items read so far
  };
  std::vector<Frame> stack;
  bool after_tag = false;
  while (true) {
    auto raw = read_head(in, pos);
    if (!raw) return std::unexpected(raw.error());
    const Head& h = raw->head;
    pos = h.end;
    if (raw->tag) {
      // A tag is not an item of its own: it adds neither to the parent's count nor to the depth,
      // but an item must follow it.
      after_tag = true;
      continue;
    }
    bool completed = true;
    if (h.kind == Head::Kind::Break) {
      // A break may close just the innermost container, and that one must be indefinite. It may
      // not follow a tag, nor come between a key and its value: after {_ "a" the count is 1, which
      // is odd.
      if (after_tag || stack.empty() || !stack.back().indefinite ||
          (stack.back().map && stack.back().seen % 2 != 0))
        return fail("unexpected break" + at_offset(h.offset));
      stack.pop_back();
    } else if (h.kind == Head::Kind::Array || h.kind == Head::Kind::Map) {
      // Checked before the empty case, so an empty array inside 256 open containers is refused as
      // well.
      if (stack.size() >= kMaxDepth) return fail("recursion limit exceeded" + at_offset(h.offset));
      bool map = h.kind == Head::Kind::Map;
      if (h.indefinite) {
        stack.push_back({0, true, map, 0});
        completed = false;
      } else if (h.value != 0) {
        // Every item takes at least one byte, so a count beyond the bytes
        // left can never be satisfied.
        std::uint64_t left = in.size() - pos;
        // A map entry needs two bytes, so with 5 bytes left 3 entries are refused (3 > 5 / 2).
        // Dividing here, not multiplying, also keeps h.value * 2 below from overflowing.
        if (h.value > left || (map && h.value > left / 2))
          return fail("unexpected end of input: " + std::to_string(h.value) +
                      (map ? " entries" : " elements") + " declared" + at_offset(h.offset));
        stack.push_back({map ? h.value * 2 : h.value, false, map, 0});
        completed = false;
      }
    }
    after_tag = false;
    if (!completed) continue;
    // A finished item counts in its parent, which may finish that parent in turn. For 0x81 0x81
    // 0x01, [[1]], the integer completes the inner array, that completes the outer one, and the
    // walk returns 3.
    while (true) {
      // With no container open the outermost item is complete; bytes after it are not looked at.
      if (stack.empty()) return pos;
      Frame& top = stack.back();
      ++top.seen;
      if (top.indefinite || top.seen < top.remaining) break;
      stack.pop_back();
    }
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Bytes from 0x80 up are copied as they are, which keeps UTF-8 text readable.
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      auto u = static_cast<unsigned char>(c);
      if (u >= 16) out += kHex[u >> 4];
      out += kHex[u & 15];
      out += '}';
    } else {
      out += c;
    }
  }
}

// The result may be shorter than the input, and the caller decides whether trailing bytes matter.
// For 0xc6 0x62 'O' 'k' 0x00 it is 4.
std::expected<std::size_t, std::string> validate(std::span<const std::uint8_t> input) {
  return walk(input, 0);
}

// Tags are stepped over on a local position, so the cursor does not move. The head returned may be
// a Break, which is how a caller finds the end of an indefinite container.
std::expected<Head, std::string> Reader::peek() const {
  std::size_t pos = pos_;
  while (true) {
    auto raw = read_head(in_, pos);
    if (!raw) return std::unexpected(raw.error());
    if (!raw->tag) return raw->head;
    pos = raw->head.end;
  }
}

// For an array or map this consumes the head alone, leaving the cursor at the first element. On an
// error the cursor stays where it was.
std::expected<Head, std::string> Reader::take() {
  auto h = peek();
  if (h) pos_ = h->end;
  return h;
}

// At a break this fails, since the walk starts with no container open; callers looping over an
// indefinite container must peek for the break first. Depth is counted anew from the cursor.
Status Reader::skip() {
  auto end = walk(in_, pos_);
  if (!end) return std::unexpected(end.error());
  pos_ = *end;
  return {};
}

// ---------------------------------------------------------------- diagnostics

std::string describe(const Head& h) {
  switch (h.kind) {
    case Head::Kind::Unsigned:
      return "integer `" + std::to_string(h.value) + "`";
    case Head::Kind::Negative:
      // -1 - n, without overflowing for n = 2^64 - 1.
      return "integer `-" +
             (h.value == UINT64_MAX ? std::string("18446744073709551616")
                                    : std::to_string(h.value + 1)) +
             "`";
    // Gives the kind without the contents, so raw bytes do not end up in error messages.
    case Head::Kind::Bytes:
      return "byte array";
    case Head::Kind::Text: {
      std::string out = "string ";
      std::string text = base::utf8_lossy(h.data);
      constexpr std::size_t kShown = 64;
      if (text.size() > kShown) {
        // Cut on a character boundary.
        std::size_t cut = kShown;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
      }
      debug_text(out, text);
      return out;
    }
    case Head::Kind::Array:
      return "sequence";
    case Head::Kind::Map:
      return "map";
    case Head::Kind::Float: {
      char buf[64];
      // to_chars writes the shortest text that reads back as the same double and adds no
      // terminator, so the length comes from r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, h.real);
      return "floating point `" + std::string(buf, r.ptr) + "`";
    }
    case Head::Kind::Bool:
      return h.value ? "boolean `true`" : "boolean `false`";
    case Head::Kind::Null:
      return "null";
    case Head::Kind::Undefined:
      return "undefined";
    case Head::Kind::Break:
      return "break";
  }
  return "unknown item";
}

std::unexpected<std::string> invalid_type(const Head& found, std::string_view expected) {
  return fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_value(const Head& found, std::string_view expected) {
  return fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_length(std::uint64_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string expected_one_of(std::span<const std::string_view> names) {
  // Built with append rather than operator+ on a literal: GCC 12 at -O3
  // reports a false -Wrestrict on the latter.
  auto quoted = [](std::string_view n) {
    std::string q;
    q.reserve(n.size() + 2);
    q.append(1, '`').append(n).append(1, '`');
    return q;
  };
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
      }
      return out;
    }
  }
}

void debug_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

void debug_text(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text);
  out += '"';
}

// The sizes are compared first because std::equal takes no end for name. The cast matters where
// char is signed: a UTF-8 byte such as 0xc3 would otherwise compare as a negative number.
bool text_equals(const Head& key, std::string_view name) {
  return key.kind == Head::Kind::Text && key.data.size() == name.size() &&
         std::equal(key.data.begin(), key.data.end(), name.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

}  // namespace qelvo::proto
