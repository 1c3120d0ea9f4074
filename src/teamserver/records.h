// The JSON records the team client reads (snake_case keys, as it expects)
// and those of the admin API.
#pragma once

#include "core/json.h"
#include "teamserver/store.h"

namespace qb::teamserver {

Json UserJson(const User& u);
Json ManifestJson(const FileEntry& e);
Json ChangeJson(const FileEntry& e);
Json FileContentJson(const FileBody& f);
Json ErrorJson(std::string_view text);

}  // namespace qb::teamserver
