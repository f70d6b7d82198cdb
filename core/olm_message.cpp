/*
 * Checks the shape of a binary Olm message and pulls out its public fields. wire_to_olm picks
 * parse_prekey or parse_normal by kind; both check the version byte, then run read_fields, which
 * steps a FieldReader over the body and hands each field to a lambda that collects it in
 * optionals. The message inside a pre-key message goes through parse_normal too, so either kind
 * ends with the ratchet fields filled. No MAC is verified and nothing is decrypted here. Where an
 * error names a byte, it counts from the start of the outer message.
 */
#include "core/olm_message.h"

#include <optional>

#include "base/crypto.h"
#include "core/olm_handle.h"

namespace qelvo::core {
namespace {

// The fields as numbered on the wire (protobuf-style: key = number << 3 | type).
enum : std::uint64_t {
  kRatchetKey = 1,
  kCounter = 2,
  kCiphertext = 4,
  // Pre-key messages have their own numbering, so 1, 2 and 4 mean different things to the two
  // parsers. The inner message's key is 4 << 3 | 2 = 0x22, the same byte that marks the ciphertext
  // in a normal message.
  kOneTimeKey = 1,
  kBaseKey = 2,
  kIdentityKey = 3,
  kInnerMessage = 4,
};
constexpr std::uint64_t kVarint = 0;
constexpr std::uint64_t kLengthDelimited = 2;

// Returns a bare std::unexpected so that it converts to whichever std::expected the caller
// returns.
std::unexpected<SessionError> malformed(std::string reason) {
  return std::unexpected(SessionError{SessionError::Kind::MalformedMessage, std::move(reason)});
}

// A forward-only cursor over one body. pos_ never passes the end of bytes_, which lets the length
// check subtract without wrapping; base_ is where the body starts in the outer message and serves
// only the offsets in errors.
class FieldReader {
 public:
  FieldReader(std::span<const std::uint8_t> bytes, std::size_t base) : bytes_(bytes), base_(base) {}

  bool done() const { return pos_ == bytes_.size(); }
  std::size_t offset() const { return base_ + pos_; }

  // Takes seven bits per byte, lowest group first, until a byte has its top bit clear: 0xac 0x02
  // gives 44 + (2 << 7) = 300.
  std::expected<std::uint64_t, SessionError> varint() {
    std::uint64_t value = 0;
    const std::size_t start = offset();
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (pos_ == bytes_.size())
        return malformed("truncated varint at byte " + std::to_string(start));
      const std::uint8_t b = bytes_[pos_++];
      // The tenth byte lands at shift 63, where one bit of the 64 is left, so higher bits would be
      // lost without notice. A tenth byte that still has its top bit set ends the loop and fails
      // as well.
      if (shift == 63 && (b & 0x7e) != 0) break;
      value |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return value;
    }
    return malformed("varint too long at byte " + std::to_string(start));
  }

  std::expected<std::span<const std::uint8_t>, SessionError> length_delimited() {
    const std::size_t start = offset();
    auto length = varint();
    if (!length) return std::unexpected(length.error());
    // Compared with the bytes that remain, because pos_ + length could wrap for a huge length.
    // Once this passes, the cast to size_t below loses nothing.
    if (*length > bytes_.size() - pos_) {
      return malformed("field of length " + std::to_string(*length) + " at byte " +
                       std::to_string(start) + " runs past the end");
    }
    // A view into the caller's bytes, not a copy; parse_prekey depends on that to work out where
    // the inner message starts.
    auto out = bytes_.subspan(pos_, static_cast<std::size_t>(*length));
    pos_ += out.size();
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

std::expected<void, SessionError> check_version(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return malformed("empty message");
  if (bytes[0] != kOlmVersion) {
    return malformed("unsupported version " + std::to_string(bytes[0]) + ", expected " +
                     std::to_string(kOlmVersion));
  }
  return {};
}

// The optional doubles as the "seen" flag, so a repeated key is refused instead of replacing the
// first. It is filled only after the length check, so a set optional holds 32 bytes from the
// message.
std::expected<void, SessionError> take_key(std::span<const std::uint8_t> value, const char* name,
                                           std::optional<proto::Key32>& out) {
  if (out) return malformed(std::string("duplicate ") + name);
  if (value.size() != 32) {
    return malformed(std::string(name) + " has " + std::to_string(value.size()) +
                     " bytes, expected 32");
  }
  out.emplace();
  std::copy(value.begin(), value.end(), out->begin());
  return {};
}

// Walks the fields of one message body, handing each to `on_field` and
// skipping fields this version does not know, as Olm's own reader does.
template <class OnField>
std::expected<void, SessionError> read_fields(std::span<const std::uint8_t> body, std::size_t base,
                                              OnField&& on_field) {
  FieldReader reader(body, base);
  while (!reader.done()) {
    // Taken before the key is read, so that errors point at the start of the field and not at its
    // value.
    const std::size_t at = reader.offset();
    auto key = reader.varint();
    if (!key) return std::unexpected(key.error());
    // The low three bits are the type and the rest is the number: 0x10 splits into field 2 and
    // type 0, a normal message's counter.
    const std::uint64_t number = *key >> 3;
    const std::uint64_t type = *key & 7;
    if (type == kVarint) {
      auto value = reader.varint();
      if (!value) return std::unexpected(value.error());
      if (auto st = on_field(number, type, std::span<const std::uint8_t>{}, *value, at); !st) {
        return st;
      }
    } else if (type == kLengthDelimited) {
      auto value = reader.length_delimited();
      if (!value) return std::unexpected(value.error());
      if (auto st = on_field(number, type, *value, 0, at); !st) return st;
    } else {
      // The reader knows how to step over two types only, so any other one ends the walk, even on
      // a field number that would have been ignored.
      return malformed("unsupported field type " + std::to_string(type) + " at byte " +
                       std::to_string(at));
    }
  }
  return {};
}

std::unexpected<SessionError> wrong_type(std::uint64_t number, std::size_t at) {
  return malformed("field " + std::to_string(number) + " at byte " + std::to_string(at) +
                   " has the wrong type");
}

// A normal message: version, fields, then the truncated MAC over both.
std::expected<void, SessionError> parse_normal(std::span<const std::uint8_t> bytes,
                                               std::size_t base, OlmMessage& out) {
  if (auto st = check_version(bytes); !st) return st;
  // Keeps the subtraction below from wrapping. The shortest input that passes has 9 bytes; it
  // leaves an empty body and then fails for its missing ratchet key.
  if (bytes.size() < 1 + kOlmMacLength) return malformed("message too short for its MAC");
  std::optional<proto::Key32> ratchet_key;
  std::optional<std::uint32_t> counter;
  std::optional<std::size_t> ciphertext;
  auto st =
      read_fields(bytes.subspan(1, bytes.size() - 1 - kOlmMacLength), base + 1,
                  [&](std::uint64_t number, std::uint64_t type, std::span<const std::uint8_t> value,
                      std::uint64_t integer, std::size_t at) -> std::expected<void, SessionError> {
                    switch (number) {
                      case kRatchetKey:
                        if (type != kLengthDelimited) return wrong_type(number, at);
                        return take_key(value, "ratchet key", ratchet_key);
                      case kCounter:
                        if (type != kVarint) return wrong_type(number, at);
                        if (counter) return malformed("duplicate counter");
                        // Refused before the cast, which would turn 4294967296 into 0.
                        if (integer > UINT32_MAX) return malformed("counter out of range");
                        counter = static_cast<std::uint32_t>(integer);
                        return {};
                      case kCiphertext:
                        if (type != kLengthDelimited) return wrong_type(number, at);
                        if (ciphertext) return malformed("duplicate ciphertext");
                        // Only the length is kept: Session::open sizes its plaintext buffer by it,
                        // and libolm reads the ciphertext itself from the base64 text.
                        ciphertext = value.size();
                        return {};
                      default:
                        return {};
                    }
                  });
  if (!st) return st;
  if (!ratchet_key) return malformed("missing ratchet key");
  if (!counter) return malformed("missing counter");
  if (!ciphertext || *ciphertext == 0) return malformed("missing ciphertext");
  out.ratchet_key = *ratchet_key;
  out.counter = *counter;
  out.ciphertext_length = *ciphertext;
  return {};
}

// A pre-key message: version, the three session keys and the normal message
// it carries; it has no MAC of its own.
std::expected<void, SessionError> parse_prekey(std::span<const std::uint8_t> bytes,
                                               OlmMessage& out) {
  if (auto st = check_version(bytes); !st) return st;
  std::optional<proto::Key32> one_time_key, base_key, identity_key;
  std::optional<std::span<const std::uint8_t>> inner;
  std::size_t inner_offset = 0;
  auto st = read_fields(
      bytes.subspan(1), 1,
      [&](std::uint64_t number, std::uint64_t type, std::span<const std::uint8_t> value,
          std::uint64_t, std::size_t at) -> std::expected<void, SessionError> {
        // Must come before the switch: a varint arrives with an empty span, which would be
        // reported as a key of 0 bytes or, for the inner message, give a pointer that does not lie
        // within bytes.
        if (number >= kOneTimeKey && number <= kInnerMessage && type != kLengthDelimited) {
          return wrong_type(number, at);
        }
        switch (number) {
          case kOneTimeKey:
            return take_key(value, "one-time key", one_time_key);
          case kBaseKey:
            return take_key(value, "base key", base_key);
          case kIdentityKey:
            return take_key(value, "identity key", identity_key);
          case kInnerMessage:
            if (inner) return malformed("duplicate inner message");
            inner = value;
            // Passed on as the base for the nested parse. With one-byte lengths, the version,
            // three 34-byte key fields and two bytes of key and length put the inner message at 1
            // + 102 + 2 = 105.
            inner_offset = static_cast<std::size_t>(value.data() - bytes.data());
            return {};
          default:
            return {};
        }
      });
  if (!st) return st;
  if (!one_time_key) return malformed("missing one-time key");
  if (!base_key) return malformed("missing base key");
  if (!identity_key) return malformed("missing identity key");
  if (!inner) return malformed("missing inner message");
  if (auto nested = parse_normal(*inner, inner_offset, out); !nested) {
    return malformed("inner message: " + nested.error().detail);
  }
  out.one_time_key = *one_time_key;
  out.base_key = *base_key;
  out.identity_key = *identity_key;
  return {};
}

}  // namespace

// The order of the updates is part of the id; another order would no longer match
// Session::session_id. Only parse_prekey fills these keys, so the result identifies nothing for a
// normal message.
std::string OlmMessage::session_id() const {
  base::Sha256 hash;
  hash.update(identity_key).update(base_key).update(one_time_key);
  return base::base64_encode(hash.finish());
}

std::expected<OlmMessage, SessionError> wire_to_olm(proto::WireMsgKind kind,
                                                    std::span<const std::uint8_t> bytes) {
  OlmMessage out;
  out.kind = kind;
  std::expected<void, SessionError> st;
  switch (kind) {
    case proto::WireMsgKind::PreKey:
      st = parse_prekey(bytes, out);
      break;
    case proto::WireMsgKind::Normal:
      st = parse_normal(bytes, 0, out);
      break;
    default:
      return malformed("unknown message type " + std::to_string(static_cast<unsigned>(kind)));
  }
  if (!st) return std::unexpected(st.error());
  // Encoded from the whole input, with its MAC and any skipped fields, so libolm judges exactly
  // the bytes that arrived.
  out.base64 = base::base64_encode(bytes);
  return out;
}

}  // namespace qelvo::core
