// The shared store's layout in PostgreSQL: everything lives in the schema
// "qelvo", whose version row says which layout it holds. Opening a database
// creates the layout in an empty one, converts an older one and refuses a
// newer one, under a lock, so nodes starting together do it once.
#pragma once

#include <string_view>

#include "relay/pg.h"
#include "relay/store.h"

namespace qelvo::relay::pg_schema {

// The layout this relay writes.
inline constexpr int kVersion = 1;

// The channel every commit that queues an envelope notifies, with a payload
// of the committing node's id, a colon and the recipients' addresses in hex,
// separated by commas (a commit with many recipients sends several).
inline constexpr std::string_view kChannel = "qelvo_accepted";

// Creates or checks the layout, within `deadline`.
StoreResult<void> create_or_check(pg::Connection& db, pg::Deadline deadline);

}  // namespace qelvo::relay::pg_schema
