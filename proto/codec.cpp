/*
 * Decodes the basic CBOR forms that the typed codecs in the header build on. Each reader takes an
 * item's head, checks its kind, then fills the output or returns an error text saying what was
 * expected. The byte readers share one routine that asks a sink for a destination of the needed
 * size, so each caller sets its own length check or allocation. Variant names resolve to an index,
 * and the caller must then consume any content.
 */
#include "proto/codec.h"

#include <cstring>

#include "base/utf8.h"

namespace qelvo::proto {

// ---------------------------------------------------------------- readers

Status read_uint(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  auto h = r.take();
  if (!h) return fail(h.error());
  if (h->kind == Head::Kind::Unsigned) {
    // With max 0xff, 255 passes and 256 is refused.
    if (h->value > max) return invalid_value(*h, expected);
    out = h->value;
    return {};
  }
  // A negative integer is a number but can never fit, so the error is about the value, not the
  // type.
  if (h->kind == Head::Kind::Negative) return invalid_value(*h, expected);
  return invalid_type(*h, expected);
}

namespace {

// Reads an array of unsigned integers 0 to 255 whose head h was just taken;
// calls put(i, byte) for each and returns the count. With put empty it only
// checks and counts.
template <class Put>
std::expected<std::size_t, std::string> read_uint8_array(Reader& r, const Head& h, Put&& put) {
  std::size_t n = 0;
  // An indefinite array carries no count, so it runs until the break, which is consumed to leave
  // the cursor after the array.
  for (std::uint64_t i = 0; h.indefinite || i < h.value; ++i) {
    if (h.indefinite) {
      auto next = r.peek();
      if (!next) return std::unexpected(next.error());
      if (next->kind == Head::Kind::Break) {
        r.seek(next->end);
        break;
      }
    }
    std::uint64_t v = 0;
    if (auto st = read_uint(r, 0xff, "u8", v); !st) return std::unexpected(st.error());
    put(n, static_cast<std::uint8_t>(v));
    ++n;
  }
  return n;
}

// Both forms of a byte field: a byte string, or an array of small integers,
// which is counted first so the destination is sized once and never regrown
// (the bytes may be secret).
template <class Sink>
Status read_bytes_into(Reader& r, std::string_view expected, Sink&& sink) {
  auto h = r.take();
  if (!h) return fail(h.error());
  if (h->kind == Head::Kind::Bytes) {
    auto dst = sink(h->data.size());
    if (!dst) return fail(dst.error());
    // An empty source or destination may have a null data pointer, which memcpy must not be given
    // even for zero bytes.
    if (!h->data.empty()) std::memcpy(dst->data(), h->data.data(), h->data.size());
    return {};
  }
  if (h->kind != Head::Kind::Array) return invalid_type(*h, expected);
  std::size_t start = r.position();
  auto counted = read_uint8_array(r, *h, [](std::size_t, std::uint8_t) {});
  if (!counted) return fail(counted.error());
  std::size_t end = r.position();
  auto dst = sink(*counted);
  if (!dst) return fail(dst.error());
  r.seek(start);
  std::span<std::uint8_t> out = *dst;
  // This pass rereads the elements just counted, so i stays below the size the sink was asked for.
  auto filled = read_uint8_array(r, *h, [&](std::size_t i, std::uint8_t b) { out[i] = b; });
  if (!filled) return fail(filled.error());
  r.seek(end);
  return {};
}

}  // namespace

Status read_fixed_bytes(Reader& r, std::span<std::uint8_t> out, std::string_view expected) {
  return read_bytes_into(r, expected,
                         [&](std::size_t n) -> std::expected<std::span<std::uint8_t>, std::string> {
                           // A wrong length is refused here, before a byte is copied, so out keeps
                           // its old contents.
                           if (n != out.size()) return invalid_length(n, expected);
                           return out;
                         });
}

Status read_byte_seq(Reader& r, std::vector<std::uint8_t>& out) {
  return read_bytes_into(r, "a byte string",
                         [&](std::size_t n) -> std::expected<std::span<std::uint8_t>, std::string> {
                           // The old bytes are wiped first, since assign may free or reuse their
                           // buffer.
                           base::wipe(out);
                           out.assign(n, 0);
                           return std::span<std::uint8_t>(out);
                         });
}

Status read_secret(Reader& r, base::Secret& out) {
  return read_bytes_into(r, "a byte string",
                         [&](std::size_t n) -> std::expected<std::span<std::uint8_t>, std::string> {
                           out = base::Secret(n);
                           return out.span();
                         });
}

Status read_text(Reader& r, std::string& out) {
  auto h = r.take();
  if (!h) return fail(h.error());
  if (h->kind != Head::Kind::Text) return invalid_type(*h, "a string");
  if (!base::is_valid_utf8(h->data))
    return fail("invalid UTF-8 in text string" + at_offset(h->offset));
  out.assign(h->data.begin(), h->data.end());
  return {};
}

std::expected<VariantKey, std::string> read_variant_key(Reader& r,
                                                        std::span<const std::string_view> names,
                                                        std::string_view expecting) {
  auto h = r.take();
  if (!h) return std::unexpected(h.error());
  Head key = *h;
  bool has_content = false;
  if (h->kind == Head::Kind::Map && !h->indefinite && h->value == 1) {
    auto k = r.take();
    if (!k) return std::unexpected(k.error());
    key = *k;
    has_content = true;
    if (key.kind != Head::Kind::Text) return invalid_type(key, "variant identifier");
  } else if (h->kind != Head::Kind::Text) {
    return invalid_type(*h, expecting);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is the position in names: "Auth" among the error code names gives 2, which the
    // enum codec casts straight to the enumerator, so both lists must keep the same order.
    if (text_equals(key, names[i])) return VariantKey{i, has_content};
  }
  std::string found;
  // The name comes from the input and its UTF-8 is not checked here, so it is cleaned and escaped
  // before it enters the message.
  append_escaped(found, base::utf8_lossy(key.data));
  return fail("unknown variant `" + found + "`, expected " + expected_one_of(names));
}

Status read_unit_content(Reader& r) {
  auto h = r.take();
  if (!h) return fail(h.error());
  // Undefined is refused here, although an optional field accepts it as absent.
  if (h->kind != Head::Kind::Null) return invalid_type(*h, "unit variant");
  return {};
}

}  // namespace qelvo::proto
