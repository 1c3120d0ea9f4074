// The relays a user names in Settings: each a multiaddr that ends in
// /p2p/<relay peer id>, so the node knows whom it reserves with.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace qb::sync {

// Checks one address; the error says what is wrong with it.
Status ValidateRelayAddr(const std::string& addr);
// A node reserves with every named relay, so the list is kept short.
inline constexpr size_t kMaxNamedRelays = 16;

// Checks every address (blank entries are an error too) and their number;
// the first bad one fails the whole list.
Status ValidateRelayAddrs(const std::vector<std::string>& addrs);

// Which relays the node uses and whether it learns more: the QUILLBAY_RELAYS
// override wins over the setting when it names any; under QUILLBAY_SANDBOX=1
// only named relays are used.
struct RelayChoice {
  std::vector<std::string> relays;
  bool learn = true;
  bool from_override = false;
};
RelayChoice ChooseRelays(const std::vector<std::string>& setting, bool learn_setting);

}  // namespace qb::sync
