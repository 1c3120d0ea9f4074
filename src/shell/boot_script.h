// The page's first data, served as /boot.js before its script runs, so that
// the first frame it paints already holds the skill list: the answers of the
// four calls the page makes first, as `window.__quillbayBoot`.
#pragma once

#include <string>

#include "app/method_table.h"

namespace qb::shell {

// "window.__quillbayBoot = {...};" with "skills", "tools", "collections" and
// "settings" as GetSkills, GetKnownTools, GetCollections and GetSettings
// answer now; "window.__quillbayBoot = null;" when any of them fails (the
// page then asks for them itself). `skills`, when given, receives how many
// skills it holds.
std::string BootScript(const app::MethodTable& table, size_t* skills = nullptr);

}  // namespace qb::shell
