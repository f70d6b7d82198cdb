// The relay store's file layout: its tables, the conversion of the layouts
// earlier relays wrote, and the 64-bit keys the queue's indexes hold.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto.h"
#include "base/db.h"
#include "relay/store.h"

namespace qelvo::relay::schema {

// The key of the keyed hash behind recipient_key, drawn when the store is
// created and kept in it.
using Salt = std::array<std::uint8_t, base::kShortHashKeyBytes>;

std::int64_t recipient_key_of(const Salt& salt, std::span<const std::uint8_t> address);
std::int64_t id_key_of(std::span<const std::uint8_t, 32> id);

// Statements both the store and the conversion of older layouts run.
inline constexpr std::string_view kInsertEnvelope =
    "INSERT INTO queue (cursor, recipient_key, id_key, recipient, envelope_id, envelope) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
inline constexpr std::string_view kHighestCursor =
    "SELECT max((SELECT coalesce(max(cursor), 0) FROM queue), cursor_floor) FROM relay_state "
    "WHERE id = 1";
inline constexpr std::string_view kAddMark =
    "INSERT INTO queue_marks (at, cursor) VALUES (?1, ?2) "
    "ON CONFLICT (at) DO UPDATE SET cursor = max(cursor, excluded.cursor)";

// Inside a transaction of its own: creates the tables in a new (empty) file,
// converts one an older relay wrote, or checks that the version is this
// relay's. Refuses a database that is not a relay store and one written by a
// newer relay. The envelopes a converted store holds count as queued at
// `now` (Unix seconds).
StoreResult<void> create_or_check(db::Connection& db, std::int64_t now);

// The store's salt for recipient_key_of.
StoreResult<Salt> read_salt(db::Connection& db);

}  // namespace qelvo::relay::schema
