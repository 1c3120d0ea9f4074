// The schema, as numbered migrations applied in order at start, the same
// for SQLite and PostgreSQL. A migration is never edited once released; a
// change of schema is a new number.
#pragma once

#include "teamserver/db.h"

namespace qb::teamserver {

// Applies every migration not yet recorded, each in its own transaction,
// serialised between processes. Returns the schema version reached.
Result<int> Migrate(Database& db);

}  // namespace qb::teamserver
