// The device's long-lived Ed25519 identity in `identity.key` (the 68-byte
// libp2p private-key encoding, mode 0600, created once and never rewritten)
// and the short readable name derived from any peer ID.
#pragma once

#include <string>

#include "core/result.h"
#include "p2p/codec/keys.h"
#include "p2p/codec/peer_id.h"

namespace qb::sync {

std::string IdentityPath(const std::string& data_dir);

// Reads the key; a missing or unreadable file leads to a new key. A file that
// reads but does not decode is an error and is left exactly as it is.
Result<p2p::PrivateKey> LoadOrCreateIdentity(const std::string& data_dir);
Result<p2p::PrivateKey> LoadOrCreateIdentity();  // in the user's data directory

// "quillbay-" and three of 64 words, e.g. "quillbay-cedar-moss-flint".
std::string HumanReadableID(const p2p::PeerId& id);

}  // namespace qb::sync
