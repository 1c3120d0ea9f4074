// The nine known tools, the two values every managed file carries (tool and
// category) and the one function that decides both from a path. Pure data
// and pure functions: no state, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace qb::skills {

struct ToolMeta {
  std::string id;
  std::string label;
  std::string color;
  std::string icon;
};
Json ToJson(const ToolMeta& m);

struct Classification {
  std::string tool;      // a registry id, or "unknown"
  std::string category;  // "config", "rule", "agent", "command" or "skill"
};

// The registry, nine rows, in registry order.
const std::vector<ToolMeta>& KnownTools();

// Lower-case file names accepted wherever the scanner meets them.
bool IsKnownFileName(std::string_view lower_name);

Classification Classify(std::string_view path);

// Classify for a path already lower-cased with LowerText (skills/text.h);
// the views point at static text.
struct ClassificationView {
  std::string_view tool;
  std::string_view category;
};
ClassificationView ClassifyLowered(std::string_view lower_path);

std::string DefaultFilename(std::string_view tool);
std::string DefaultSubdir(std::string_view tool);

}  // namespace qb::skills
