// The relay setting: which addresses are accepted as relays, and which relays
// and learning the node ends up with under the environment overrides.
#include "sync/relay_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "p2p/codec/keys.h"
#include "p2p/codec/peer_id.h"

namespace qb::sync {
namespace {

// Each call generates a new key, so two calls give two different ids, and the text has the real
// form of a peer id that the validator has to parse.
std::string NewPeerText() { return p2p::PeerId::FromPublicKey(p2p::PrivateKey::Generate()->Public()).ToString(); }

TEST(RelaySettingTest, ValidatesEachAddress) {
  const std::string id = NewPeerText();
  struct Case {
    std::string addr;
    // Only a part of the error is compared, so a row pins the reason for the refusal and leaves
    // the rest of the wording free.
    const char* error;  // nullptr: accepted; else a part of the error
  };
  const Case cases[] = {
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + id, nullptr},
      {"/ip6/2001:db8::1/udp/4001/quic-v1/p2p/" + id, nullptr},
      {"/dns4/relay.example.net/tcp/443/p2p/" + id, nullptr},
      {"", "empty"},
      {"relay.example.net:4001", "is not a multiaddr"},
      {"/ip4/203.0.113.5/tcp/4001", "must end in /p2p/<peer id>"},
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + id + "/tcp/5", "must end in /p2p/<peer id>"},
      {"/ip4/203.0.113.5/tcp/4001/p2p/notapeerid", "relay address"},
      {"/p2p/" + id, "names no network address"},
      {"/ip4/203.0.113.5/tcp/4001/p2p/" + id + "/p2p-circuit/p2p/" + id, "itself relayed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Status st = ValidateRelayAddr(c.addr);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error();
      continue;
    }
    // The error is read next, so a wrongly accepted address ends the test here, and the rows after
    // it are not tried.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    // An empty address would be found at position 0 of every text, so the check would prove
    // nothing for that row.
    if (!c.addr.empty()) {
      EXPECT_NE(st.error().find(c.addr), std::string::npos) << "the error names the address";
    }
  }
}

TEST(RelaySettingTest, OneBadAddressFailsTheList) {
  const std::string good = "/ip4/203.0.113.5/tcp/4001/p2p/" + NewPeerText();
  EXPECT_TRUE(ValidateRelayAddrs({}));
  // Naming the same relay twice is no error.
  EXPECT_TRUE(ValidateRelayAddrs({good, good}));
  // The second address lacks its /p2p/ part. The error has to quote it, or nobody could tell which
  // entry of the list is wrong.
  auto st = ValidateRelayAddrs({good, "/ip4/203.0.113.6/tcp/1"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("/ip4/203.0.113.6/tcp/1"), std::string::npos);
}

TEST(RelaySettingTest, TheListIsBounded) {
  // NewPeerText runs once and its result is copied into every slot, so the limit counts entries
  // and not distinct relays: 16 equal ones pass and a 17th fails.
  const std::vector<std::string> most(kMaxNamedRelays, "/ip4/203.0.113.5/tcp/4001/p2p/" + NewPeerText());
  EXPECT_TRUE(ValidateRelayAddrs(most));
  auto more = most;
  more.push_back(most.front());
  auto st = ValidateRelayAddrs(more);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "at most 16 relays can be named (17 given)");
}

// Sets or unsets one environment variable for the length of a scope and puts the earlier state
// back at its end. The name is kept as a pointer, so it must outlive the object, as a string
// literal does.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The value is copied before setenv runs, because a later change of the environment may
    // invalidate the pointer from getenv.
    if (const char* v = std::getenv(name)) saved_ = v;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // No value means the variable was unset, which the destructor restores as unset and not as an
  // empty text.
  std::optional<std::string> saved_;
};

TEST(RelaySettingTest, OverrideWinsAndSandboxNeverLearns) {
  const std::string a = "/ip4/10.0.0.1/tcp/1/p2p/" + NewPeerText();
  const std::string b = "/ip4/10.0.0.2/tcp/1/p2p/" + NewPeerText();
  struct Case {
    const char* name;
    // nullopt leaves the variable unset, while "" sets it to nothing; both must end in the
    // setting's relays.
    std::optional<std::string> env_relays;
    std::optional<std::string> sandbox;
    bool learn_setting;
    std::vector<std::string> want_relays;
    bool want_learn;
    bool want_override;
  };
  const Case cases[] = {
      {"setting only", std::nullopt, std::nullopt, true, {a}, true, false},
      {"learning switched off", std::nullopt, std::nullopt, false, {a}, false, false},
      {"override wins", b, std::nullopt, true, {b}, true, true},
      {"empty override is no override", "", std::nullopt, true, {a}, true, false},
      {"sandbox keeps the setting's relays, never learns", std::nullopt, "1", true, {a}, false, false},
      {"sandbox with override", b, "1", true, {b}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both guards end with the loop body, so no row sees the variables of the row before it, nor
    // those of the shell that runs the tests.
    EnvVar relays("QUILLBAY_RELAYS", c.env_relays);
    EnvVar sandbox("QUILLBAY_SANDBOX", c.sandbox);
    // The setting is {a} in every row, so b can only have come from the override.
    const RelayChoice got = ChooseRelays({a}, c.learn_setting);
    EXPECT_EQ(got.relays, c.want_relays);
    EXPECT_EQ(got.learn, c.want_learn);
    EXPECT_EQ(got.from_override, c.want_override);
  }
}

}  // namespace
}  // namespace qb::sync
