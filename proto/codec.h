// The typed record layer of the wire codec, on top of the CBOR item layer
// (proto/cbor.h): a record lists its fields once (`cbor_fields()`), and that
// list drives encoding, decoding and the debug form. `to_cbor` and
// `from_cbor` are the entry points for every record of the protocol and the
// stored Olm state.
//
// Encoding writes maps in field order, so the same value always gives the
// same bytes (envelope ids depend on it). Decoding runs only after the
// validator has checked the whole first item.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/secret.h"
#include "proto/cbor.h"
#include "proto/proto_error.h"

namespace qelvo::proto {

// ---------------------------------------------------------------- records

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  T::cbor_fields();
};

// Per-type encode/decode/debug; a type with its own form supplies its own Codec<T>.
template <class T>
struct Codec;

// A field that the protocol's first version does not have: written only when
// it holds a value, so a record without it encodes exactly as before, and
// read when present. Peers that do not know it skip it as an unknown key.
template <class T>
struct Extension {
  std::optional<T> value;

  Extension() = default;
  Extension(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  explicit operator bool() const noexcept { return value.has_value(); }
  void reset() noexcept { value.reset(); }
  const T& operator*() const { return *value; }
  T& operator*() { return *value; }
  const T* operator->() const { return &*value; }
  friend bool operator==(const Extension&, const Extension&) = default;
};

template <class T>
struct MayBeMissing : std::false_type {};
template <class T>
struct MayBeMissing<std::optional<T>> : std::true_type {};
template <class T>
struct MayBeMissing<Extension<T>> : std::true_type {};

template <class T>
struct IsExtension : std::false_type {};
template <class T>
struct IsExtension<Extension<T>> : std::true_type {};

// Decodes exactly one item into `out` and leaves the cursor just after it,
// whatever the type's decoder consumed.
template <class T>
Status decode_item(Reader& r, T& out) {
  auto start = r.position();
  auto skipped = r.skip();
  if (!skipped) return skipped;
  auto end = r.position();
  r.seek(start);
  auto st = Codec<T>::decode(r, out);
  if (!st) return st;
  r.seek(end);
  return {};
}

template <class T>
void encode_item(Writer& w, const T& value) {
  Codec<T>::encode(w, value);
}

template <class T>
void debug_append(std::string& out, const T& value) {
  Codec<T>::debug(out, value);
}

template <class T>
std::string debug(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

// Helpers shared by the codecs of several types.
Status read_uint(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out);
// A fixed-size byte field: a byte string of exactly out.size() bytes, or an
// array of that many unsigned integers 0 to 255.
Status read_fixed_bytes(Reader& r, std::span<std::uint8_t> out, std::string_view expected);
// A variable byte field: a byte string or an array of unsigned integers 0 to 255.
Status read_byte_seq(Reader& r, std::vector<std::uint8_t>& out);
Status read_secret(Reader& r, base::Secret& out);
Status read_text(Reader& r, std::string& out);

// Externally tagged variants: a variant without content is its name as a text
// string; one with content is a one-entry map from its name to the content.
struct VariantKey {
  std::size_t index = 0;
  bool has_content = false;  // the cursor then sits on the content
};
std::expected<VariantKey, std::string> read_variant_key(Reader& r,
                                                        std::span<const std::string_view> names,
                                                        std::string_view expecting);
// After a fieldless variant given in map form: the content must be null.
Status read_unit_content(Reader& r);

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  }
  static void encode(Writer& w, T v) { w.put_uint(v); }
  static Status decode(Reader& r, T& out) {
    std::uint64_t v = 0;
    auto st = read_uint(r, static_cast<std::uint64_t>(static_cast<T>(~T{0})), name(), v);
    if (!st) return st;
    out = static_cast<T>(v);
    return {};
  }
  static void debug(std::string& out, T v) { out += std::to_string(v); }
};

template <>
struct Codec<std::string> {
  static void encode(Writer& w, const std::string& v) { w.put_text(v); }
  static Status decode(Reader& r, std::string& out) { return read_text(r, out); }
  static void debug(std::string& out, const std::string& v) { debug_text(out, v); }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static void encode(Writer& w, const std::vector<std::uint8_t>& v) { w.put_bytes(v); }
  static Status decode(Reader& r, std::vector<std::uint8_t>& out) { return read_byte_seq(r, out); }
  static void debug(std::string& out, const std::vector<std::uint8_t>& v) { debug_bytes(out, v); }
};

template <>
struct Codec<base::Secret> {
  static void encode(Writer& w, const base::Secret& v) { w.put_bytes(v.bytes()); }
  static Status decode(Reader& r, base::Secret& out) { return read_secret(r, out); }
  static void debug(std::string& out, const base::Secret&) { out += "[redacted]"; }
};

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void encode(Writer& w, const std::array<std::uint8_t, N>& v) { w.put_byte_array(v); }
  static Status decode(Reader& r, std::array<std::uint8_t, N>& out) {
    return read_fixed_bytes(r, out, "an array of length " + std::to_string(N));
  }
  static void debug(std::string& out, const std::array<std::uint8_t, N>& v) { debug_bytes(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(Writer& w, const std::optional<T>& v) {
    if (v)
      encode_item(w, *v);
    else
      w.put_null();
  }
  static Status decode(Reader& r, std::optional<T>& out) {
    auto h = r.peek();
    if (!h) return fail(h.error());
    if (h->kind == Head::Kind::Null || h->kind == Head::Kind::Undefined) {
      out.reset();
      if (auto taken = r.take(); !taken) return fail(taken.error());
      return {};
    }
    T value{};
    auto st = decode_item(r, value);
    if (!st) return st;
    out = std::move(value);
    return {};
  }
  static void debug(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    debug_append(out, *v);
    out += ')';
  }
};

template <class T>
struct Codec<Extension<T>> {
  static void encode(Writer& w, const Extension<T>& v) {
    Codec<std::optional<T>>::encode(w, v.value);
  }
  static Status decode(Reader& r, Extension<T>& out) {
    return Codec<std::optional<T>>::decode(r, out.value);
  }
  static void debug(std::string& out, const Extension<T>& v) { debug_append(out, *v.value); }
};

// A list of anything but bytes: an array.
template <class T>
requires(!std::same_as<T, std::uint8_t>) struct Codec<std::vector<T>> {
  static void encode(Writer& w, const std::vector<T>& v) {
    w.put_array(v.size());
    for (const auto& e : v) encode_item(w, e);
  }
  static Status decode(Reader& r, std::vector<T>& out) {
    auto h = r.take();
    if (!h) return fail(h.error());
    if (h->kind != Head::Kind::Array) return invalid_type(*h, "a sequence");
    out.clear();
    // No reserve by the declared count: elements may be far larger in memory
    // than the one byte each needs on the wire.
    for (std::uint64_t i = 0; h->indefinite || i < h->value; ++i) {
      if (h->indefinite) {
        auto next = r.peek();
        if (!next) return fail(next.error());
        if (next->kind == Head::Kind::Break) {
          r.seek(next->end);
          break;
        }
      }
      T element{};
      auto st = decode_item(r, element);
      if (!st) return st;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_append(out, v[i]);
    }
    out += ']';
  }
};

namespace detail {

template <class F, std::size_t... I>
constexpr void for_each_index(F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T>
constexpr std::string_view record_name() {
  if constexpr (requires { T::debug_name; })
    return T::debug_name;
  else
    return {};
}

}  // namespace detail

// A record: a map of its fields in declaration order; read from a map in any
// order or from an array of the values in field order. A record may also
// declare `static constexpr std::string_view debug_name` for its debug form.
template <Record T>
struct Codec<T> {
  static constexpr auto fields = T::cbor_fields();
  static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
  using Indices = std::make_index_sequence<N>;

  static std::string expecting() {
    auto name = detail::record_name<T>();
    return name.empty() ? std::string("a record") : "struct " + std::string(name);
  }

  static void encode(Writer& w, const T& v) {
    std::size_t present = 0;
    detail::for_each_index(
        [&](auto i) {
          const auto& f = std::get<i.value>(fields);
          using M = std::remove_cvref_t<decltype(v.*(f.member))>;
          if constexpr (IsExtension<M>::value) {
            if (!(v.*(f.member))) return;
          }
          ++present;
        },
        Indices{});
    w.put_map(present);
    detail::for_each_index(
        [&](auto i) {
          const auto& f = std::get<i.value>(fields);
          using M = std::remove_cvref_t<decltype(v.*(f.member))>;
          if constexpr (IsExtension<M>::value) {
            if (!(v.*(f.member))) return;
          }
          w.put_text(f.name);
          encode_item(w, v.*(f.member));
        },
        Indices{});
  }

  static Status decode(Reader& r, T& out) {
    auto h = r.take();
    if (!h) return fail(h.error());
    if (h->kind == Head::Kind::Array) return decode_array(r, *h, out);
    if (h->kind != Head::Kind::Map) return invalid_type(*h, expecting());
    std::array<bool, N> seen{};
    for (std::uint64_t i = 0; h->indefinite || i < h->value; ++i) {
      auto key = r.take();
      if (!key) return fail(key.error());
      if (key->kind == Head::Kind::Break && h->indefinite) break;
      if (key->kind != Head::Kind::Text) {
        // Only text keys can name a field; anything else is skipped like an
        // unknown field, but its own content is skipped first.
        r.seek(key->offset);
        if (auto st = r.skip(); !st) return st;
        if (auto st = r.skip(); !st) return st;
        continue;
      }
      Status result{};
      bool matched = false;
      detail::for_each_index(
          [&](auto idx) {
            constexpr std::size_t I = idx.value;
            const auto& f = std::get<I>(fields);
            if (matched || !text_equals(*key, f.name)) return;
            matched = true;
            if (seen[I]) {
              result = fail("duplicate field `" + std::string(f.name) + "`");
              return;
            }
            seen[I] = true;
            result = decode_item(r, out.*(f.member));
          },
          Indices{});
      if (!result) return result;
      if (!matched) {
        if (auto st = r.skip(); !st) return st;
      }
    }
    Status result{};
    detail::for_each_index(
        [&](auto idx) {
          constexpr std::size_t I = idx.value;
          const auto& f = std::get<I>(fields);
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if (!result || seen[I]) return;
          if constexpr (MayBeMissing<M>::value) {
            (out.*(f.member)).reset();
          } else {
            result = fail("missing field `" + std::string(f.name) + "`");
          }
        },
        Indices{});
    return result;
  }

  // Fields that are not extensions; extensions come last, so an array of
  // the first-version fields alone is still complete.
  static constexpr std::size_t required_fields() {
    std::size_t n = 0;
    detail::for_each_index(
        [&](auto i) {
          using M =
              std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<i.value>(fields).member))>;
          if constexpr (!IsExtension<M>::value) ++n;
        },
        Indices{});
    return n;
  }

  static Status decode_array(Reader& r, const Head& h, T& out) {
    constexpr std::size_t kRequired = required_fields();
    auto wrong_length = [&](std::uint64_t n) {
      return invalid_length(n, expecting() + " with " + std::to_string(kRequired) + " elements");
    };
    if (!h.indefinite && (h.value < kRequired || h.value > N)) return wrong_length(h.value);
    Status result{};
    std::uint64_t count = 0;
    bool ended = false;
    detail::for_each_index(
        [&](auto idx) {
          const auto& f = std::get<idx.value>(fields);
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if (!result) return;
          if (ended || (!h.indefinite && count == h.value)) {
            if constexpr (IsExtension<M>::value) (out.*(f.member)).value.reset();
            return;
          }
          if (h.indefinite) {
            auto next = r.peek();
            if (!next) {
              result = fail(next.error());
              return;
            }
            if (next->kind == Head::Kind::Break) {
              ended = true;
              if constexpr (IsExtension<M>::value) (out.*(f.member)).value.reset();
              return;
            }
          }
          result = decode_item(r, out.*(f.member));
          ++count;
        },
        Indices{});
    if (!result) return result;
    if (h.indefinite) {
      if (ended && count < kRequired) return wrong_length(count);
      auto next = r.take();
      if (!next) return fail(next.error());
      if (next->kind != Head::Kind::Break) return wrong_length(count + 1);
    }
    return {};
  }

  static void debug(std::string& out, const T& v) {
    constexpr auto name = detail::record_name<T>();
    out += name;
    if constexpr (N == 0) return;
    out += name.empty() ? "{ " : " { ";
    bool first = true;
    detail::for_each_index(
        [&](auto i) {
          const auto& f = std::get<i.value>(fields);
          using M = std::remove_cvref_t<decltype(v.*(f.member))>;
          if constexpr (IsExtension<M>::value) {
            if (!(v.*(f.member))) return;
          }
          if (!first) out += ", ";
          first = false;
          out += f.name;
          out += ": ";
          debug_append(out, v.*(f.member));
        },
        Indices{});
    out += " }";
  }
};

// A fieldless enumeration written as its variant name.
template <class E, const auto& Names>
struct UnitEnumCodec {
  static constexpr std::string_view kExpecting = "variant identifier";
  static void encode(Writer& w, E v) { w.put_text(Names[static_cast<std::size_t>(v)]); }
  static Status decode(Reader& r, E& out) {
    auto key = read_variant_key(r, Names, kExpecting);
    if (!key) return fail(key.error());
    if (key->has_content) {
      if (auto st = read_unit_content(r); !st) return st;
    }
    out = static_cast<E>(key->index);
    return {};
  }
  static void debug(std::string& out, E v) { out += Names[static_cast<std::size_t>(v)]; }
};

// An externally tagged union over alternatives that each declare
// `static constexpr std::string_view variant_name`; an alternative that also
// declares `static constexpr bool unit = true` has no content.
template <class V, class... Alts>
struct VariantCodec {
  static constexpr std::array<std::string_view, sizeof...(Alts)> kNames{Alts::variant_name...};

  template <class A>
  static constexpr bool is_unit() {
    if constexpr (requires { A::unit; })
      return A::unit;
    else
      return false;
  }

  static void encode(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (is_unit<A>()) {
            w.put_text(A::variant_name);
          } else {
            w.put_map(1);
            w.put_text(A::variant_name);
            encode_item(w, alt);
          }
        },
        static_cast<const std::variant<Alts...>&>(v));
  }

  static Status decode(Reader& r, V& out, std::string_view expecting) {
    auto key = read_variant_key(r, kNames, expecting);
    if (!key) return fail(key.error());
    Status result{};
    detail::for_each_index(
        [&](auto idx) {
          if (idx.value != key->index) return;
          using A = std::variant_alternative_t<idx.value, std::variant<Alts...>>;
          if constexpr (is_unit<A>()) {
            if (key->has_content) result = read_unit_content(r);
            if (result) out = V{A{}};
          } else {
            if (!key->has_content) {
              result = fail("invalid type: unit variant, expected " + std::string(A::variant_name) +
                            " content");
              return;
            }
            A alt{};
            result = decode_item(r, alt);
            if (result) out = V{std::move(alt)};
          }
        },
        std::index_sequence_for<Alts...>{});
    return result;
  }

  static void debug(std::string& out, const V& v) {
    std::visit([&](const auto& alt) { debug_append(out, alt); },
               static_cast<const std::variant<Alts...>&>(v));
  }
};

template <class T>
std::expected<std::vector<std::uint8_t>, ProtoError> to_cbor(const T& value) {
  Writer measure;
  encode_item(measure, value);
  if (measure.failed())
    return std::unexpected(ProtoError{ProtoError::Kind::Encode, "encoder failed"});
  std::vector<std::uint8_t> out(measure.size());
  Writer writer(out);
  encode_item(writer, value);
  if (writer.failed() || writer.size() != out.size()) {
    base::wipe(out);
    return std::unexpected(
        ProtoError{ProtoError::Kind::Encode, "encoding did not match its measured size"});
  }
  return out;
}

template <class T>
std::expected<T, ProtoError> from_cbor(std::span<const std::uint8_t> bytes) {
  auto length = validate(bytes);
  if (!length) return std::unexpected(ProtoError{ProtoError::Kind::Decode, length.error()});
  Reader reader(bytes.first(*length));
  T value{};
  auto st = Codec<T>::decode(reader, value);
  if (!st) return std::unexpected(ProtoError{ProtoError::Kind::Decode, st.error()});
  return value;
}

}  // namespace qelvo::proto
