/*
 * Sorts the words of one command into an Args in a single pass from left to right, checking
 * options against the names the command accepts. The first bad word ends the parse with an error,
 * even after --help.
 */
#include "cli/args.h"

#include <algorithm>

namespace qb::cli {

Result<Args> ParseArgs(std::span<const std::string> words, const ArgSpec& accepted) {
  Args a;
  auto listed = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  bool options = true;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" is positional, and after "--" so is everything, dashes or not.
    if (!options || w.size() < 2 || w[0] != '-') {
      a.positional.push_back(w);
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    if (w == "-h" || w == "--help") {
      a.help = true;
      continue;
    }
    if (w.rfind("--", 0) != 0) return Fail("unknown option: " + w);
    std::string name = w.substr(2);
    std::string value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inline_value = true;
    }
    if (name == "json" && !inline_value) {
      a.json = true;
    } else if (listed(accepted.switches, name) && !inline_value) {
      a.switches.insert(name);
    } else if (listed(accepted.with_value, name)) {
      // The next word is taken as it stands, even when it starts with a dash. "--tool=" gives an
      // empty value that still counts as given, and a repeated option keeps its last value.
      if (!inline_value) {
        if (i + 1 >= words.size()) return Fail("option --" + name + " needs a value");
        value = words[++i];
      }
      a.values[name] = value;
    } else {
      return Fail("unknown option: --" + name);
    }
  }
  return a;
}

}  // namespace qb::cli
