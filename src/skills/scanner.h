// The scanner: every accepted file at the tools' standard places in the home
// directory and under the extra directories, read whole, one record per
// distinct real file, newest first. Never fails; what it cannot read it
// leaves out. Keeps no state between calls of its own; a caller that scans
// the same places again passes a ScanCache, so that unchanged files are not
// read again.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "skills/scan_cache.h"
#include "skills/skill.h"

namespace qb::skills {

// The tools' standard places, relative to the home directory: single files
// and directory roots, in scan order. Device sync offers the same places.
const std::vector<std::string>& HomeScanFiles();
const std::vector<std::string>& HomeScanRoots();

// Fixed files, then the nine scan roots, then `extra_dirs` in order. With a
// `cache`, unchanged files come from it and what is read goes into it (with
// its JSON written, ready for EncodeSkillList); the result is the same as
// without. Without `with_aux_files` folder skills' other files are not
// listed (auxiliary_files stays null), for callers that look only at the
// records' own files. With `share_text` each record's text is shared with
// the cache (Skill::text) instead of copied into its own fields.
std::vector<Skill> Scan(const std::vector<std::string>& extra_dirs, ScanCache* cache = nullptr,
                        bool with_aux_files = true, bool share_text = false);

// Tool id -> its default directories, for the settings page (six tools).
std::map<std::string, std::vector<std::string>> DefaultScanPaths();

// Whether Scan(extra_dirs) would list a file at `path` (which need not exist).
bool WouldScan(const std::string& path, const std::vector<std::string>& extra_dirs);

// Where a new file `slug` of `tool` belongs in the home directory so that the
// scan finds it (a Claude skill: ~/.claude/skills/SLUG/SKILL.md); "" for a
// tool with no such place.
std::string ProposedSkillPath(const std::string& tool, const std::string& slug);

// "markdown", "script", "code" or "other" by extension.
std::string ClassifyAuxFile(const std::string& path);

}  // namespace qb::skills
