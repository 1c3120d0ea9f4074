// Command-line words of one quillbay-cli command: options with a value
// ("--tool ID" or "--tool=ID"), switches, and the positional words. "--json"
// and "--help" (or "-h") are known to every command; "--" ends the options.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace qb::cli {

struct ArgSpec {
  std::vector<std::string> with_value;  // names without the dashes
  std::vector<std::string> switches;
};

struct Args {
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  std::vector<std::string> positional;
  bool json = false;
  bool help = false;

  bool Has(const std::string& name) const { return values.count(name) || switches.count(name); }
  std::string Value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// An unknown option or a missing value is an error text for the usage line.
Result<Args> ParseArgs(std::span<const std::string> words, const ArgSpec& accepted);

}  // namespace qb::cli
