// UPnP IGD through miniupnpc against a fake IGD on 127.0.0.1 (root
// description and WANIPConnection SOAP control URL): finding it from its
// URL only, the external address, adding and deleting TCP and UDP mappings,
// SOAP faults surfaced, permanent-lease IGDs, and the mapper falling back to
// UPnP when PCP and NAT-PMP get no answer, then deleting at Stop.
#include <gtest/gtest.h>

#include <set>

#include "p2p/nat/portmap.h"
#include "p2p/nat/upnp.h"
#include "p2p_test_util.h"
#include "portmap_test_util.h"
#include "support/fake_igd.h"

namespace qb::p2p {
namespace {

using qb::testing::FakeIgd;

// The options point at this fake's own server, so the fake must outlive whatever uses them.
PortMapOptions IgdOptions(const FakeIgd& igd) {
  PortMapOptions o;
  o.igd_url = igd.DescriptionUrl();
  return o;
}

// Checks each mapping from both ends: the values Map returns, and the SOAP arguments the fake
// recorded for the request.
TEST(Upnp, MapsAndUnmapsThroughTheIgd) {
  FakeIgd fake;
  auto igd = UpnpIgd::Find(IgdOptions(fake));
  ASSERT_TRUE(igd) << igd.error();
  // The fake is reached over loopback, so that is the local address; the same one must go out
  // below as NewInternalClient.
  EXPECT_EQ((*igd)->lan_address(), "127.0.0.1");
  auto ext = (*igd)->ExternalAddress();
  ASSERT_TRUE(ext) << ext.error();
  EXPECT_EQ(*ext, "192.0.2.77");

  struct Case {
    MapProtocol protocol;
    const char* arg;
    uint16_t port;
  };
  for (const Case c : {Case{MapProtocol::kTcp, "TCP", 4001}, Case{MapProtocol::kUdp, "UDP", 4002}}) {
    auto m = (*igd)->Map(c.protocol, c.port, c.port, 3600);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->external_port, c.port);
    EXPECT_EQ(m->lease, 3600u);
    // The fake's record grows over both rounds of the loop, so the newest request is the last one,
    // not the first.
    auto adds = fake.Actions("AddPortMapping");
    ASSERT_FALSE(adds.empty());
    auto& args = adds.back().args;
    EXPECT_EQ(args["NewProtocol"], c.arg);
    EXPECT_EQ(args["NewExternalPort"], std::to_string(c.port));
    EXPECT_EQ(args["NewInternalPort"], std::to_string(c.port));
    EXPECT_EQ(args["NewInternalClient"], "127.0.0.1");
    EXPECT_EQ(args["NewLeaseDuration"], "3600");
    EXPECT_EQ(args["NewEnabled"], "1");
  }
  // Table holds the mappings in force, unlike Actions, which keeps past requests: two entries
  // here, none after both deletes.
  EXPECT_EQ(fake.Table().size(), 2u);
  EXPECT_TRUE((*igd)->Unmap(MapProtocol::kTcp, 4001));
  EXPECT_TRUE((*igd)->Unmap(MapProtocol::kUdp, 4002));
  EXPECT_TRUE(fake.Table().empty());
  auto dels = fake.Actions("DeletePortMapping");
  ASSERT_EQ(dels.size(), 2u);
  // Deletes are recorded in call order, so index 0 is TCP 4001 and index 1 is UDP 4002.
  EXPECT_EQ(dels[0].args["NewProtocol"], "TCP");
  EXPECT_EQ(dels[1].args["NewExternalPort"], "4002");
}

TEST(Upnp, SoapFaultsAreSurfaced) {
  struct Case {
    const char* action;
    int code;
    // The full error text: the prefix, the action, then the fault's code and description, so 718
    // on AddPortMapping ends in "718 ConflictInMappingEntry".
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GetExternalIPAddress", 501, "upnp: GetExternalIPAddress: 501 Action Failed"},
      {"AddPortMapping", 718, "upnp: AddPortMapping: 718 ConflictInMappingEntry"},
      {"AddPortMapping", 606, "upnp: AddPortMapping: 606 Action not authorized"},
      {"DeletePortMapping", 714, "upnp: DeletePortMapping: 714 NoSuchEntryInArray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeIgd fake;
    // Set before Find, which must still succeed: a fault in one of these actions shows only when
    // that action is called.
    fake.Fault(c.action, c.code);
    auto igd = UpnpIgd::Find(IgdOptions(fake));
    ASSERT_TRUE(igd) << igd.error();
    std::string got;
    if (std::string(c.action) == "GetExternalIPAddress") {
      auto r = (*igd)->ExternalAddress();
      ASSERT_FALSE(r);
      got = r.error();
    } else if (std::string(c.action) == "AddPortMapping") {
      auto r = (*igd)->Map(MapProtocol::kTcp, 4001, 4001, 60);
      ASSERT_FALSE(r);
      got = r.error();
    } else {
      // Nothing was mapped before this; the error comes from the fault set above.
      auto r = (*igd)->Unmap(MapProtocol::kTcp, 4001);
      ASSERT_FALSE(r);
      got = r.error();
    }
    EXPECT_EQ(got, c.want);
    // One request means the fault was passed on without a retry.
    EXPECT_EQ(fake.Actions(c.action).size(), 1u);
  }
}

// The fake answers these values without a fault, so the refusal has to come from the check
// ExternalAddress makes on the text it gets.
TEST(Upnp, ExternalAddressMustBeIpv4) {
  for (const char* bad : {"", "0.0.0.0", "not-an-address"}) {
    FakeIgd fake;
    fake.ExternalAddress(bad);
    auto igd = UpnpIgd::Find(IgdOptions(fake));
    ASSERT_TRUE(igd) << igd.error();
    EXPECT_FALSE((*igd)->ExternalAddress()) << bad;
  }
}

// Map first asks for 3600 seconds, is refused, and asks again with 0. A returned lease of 0 tells
// the caller that the mapping does not expire.
TEST(Upnp, PermanentLeaseWhenTheIgdTakesNoOther) {
  FakeIgd fake;
  fake.PermanentLeasesOnly(true);
  auto igd = UpnpIgd::Find(IgdOptions(fake));
  ASSERT_TRUE(igd) << igd.error();
  auto m = (*igd)->Map(MapProtocol::kUdp, 4001, 4001, 3600);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->lease, 0u);
  auto adds = fake.Actions("AddPortMapping");
  // The refused request is recorded too, hence two adds but a single entry in the table.
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].args["NewLeaseDuration"], "3600");
  EXPECT_EQ(adds[1].args["NewLeaseDuration"], "0");
  EXPECT_EQ(fake.Table().size(), 1u);
}

TEST(Upnp, FindingTheIgd) {
  // The first case's error is the one given in sandbox mode, so the mode must be on before Find
  // runs.
  testing::EnsureSandbox();
  FakeIgd fake;
  struct Case {
    std::string url;
    std::string want_error;
  };
  // The second URL replaces what follows the last slash, so host and port still reach the running
  // fake and only the document is absent.
  const std::vector<Case> cases = {
      {"", "upnp: no IGD description URL given in sandbox mode"},  // and no SSDP
      {fake.DescriptionUrl().substr(0, fake.DescriptionUrl().rfind('/')) + "/missing.xml", "upnp: "},
  };
  for (const auto& c : cases) {
    PortMapOptions o;
    o.igd_url = c.url;
    auto igd = UpnpIgd::Find(o);
    ASSERT_FALSE(igd) << c.url;
    // Only the start is compared: for the second case that is the 6 characters of "upnp: ", and
    // the rest of the message may vary.
    EXPECT_EQ(igd.error().substr(0, c.want_error.size()), c.want_error);
  }
  EXPECT_TRUE(fake.Actions().empty());
}

// PCP and NAT-PMP get no answer (no gateway to ask, or nothing listening at
// it): the IGD maps TCP and UDP, renews, and deletes them at Stop.
TEST(Upnp, MapperFallsBackToTheIgd) {
  struct Case {
    const char* name;
    std::string gateway;
  };
  for (const Case& c : {Case{"no gateway", ""}, Case{"silent gateway", "127.0.0.1"}}) {
    SCOPED_TRACE(c.name);
    testing::EnsureSandbox();
    testing::LogLines log;
    FakeIgd fake;
    PortMapOptions o = IgdOptions(fake);
    o.gateway = c.gateway;
    o.gateway_port = 1;  // nothing listens there
    // Two short tries make the mapper give up on the silent gateway well before the waits below
    // run out.
    o.first_timeout = std::chrono::milliseconds(50);
    o.tries = 2;
    o.lifetime = 2;  // renewed after a second
    testing::ChangeLog changes;
    PortMapper mapper(o, std::vector<PortToMap>{{MapProtocol::kTcp, 4001}, {MapProtocol::kUdp, 4002}}, changes.Fn());
    mapper.Start();
    // The fake's external address joined with each port, in the order the ports were given; the
    // UDP one is announced as QUIC.
    const std::vector<std::string> want = {"/ip4/192.0.2.77/tcp/4001", "/ip4/192.0.2.77/udp/4002/quic-v1"};
    EXPECT_TRUE(testing::Eventually([&] { return changes.Latest() == want; })) << log.All();
    // Two ports mapped once and renewed once make four requests.
    EXPECT_TRUE(testing::Eventually([&] { return fake.Actions("AddPortMapping").size() >= 4; })) << "renewed";
    auto held = mapper.Mappings();
    ASSERT_EQ(held.size(), 2u);
    for (const auto& m : held) EXPECT_EQ(m.method, MapMethod::kUpnp);
    mapper.Stop();
    // Checked without waiting, so the deletes must be finished by the time Stop returns.
    EXPECT_TRUE(fake.Table().empty()) << "deleted at Stop";
    auto dels = fake.Actions("DeletePortMapping");
    // Still two, although there were four or more adds: a renewal refreshes a mapping rather than
    // making another to delete.
    ASSERT_EQ(dels.size(), 2u);
    // A set, because the order of the two deletes does not matter.
    std::set<std::string> deleted;
    for (auto& d : dels) deleted.insert(d.args["NewProtocol"] + " " + d.args["NewExternalPort"]);
    EXPECT_EQ(deleted, (std::set<std::string>{"TCP 4001", "UDP 4002"}));
    // No renewal may follow the deletes, or it would leave a mapping behind.
    EXPECT_EQ(fake.Actions().back().name, "DeletePortMapping");
    EXPECT_TRUE(log.Has("UPnP mapped tcp port 4001 to 192.0.2.77:4001 for 2 s")) << log.All();
    EXPECT_TRUE(log.Has("UPnP unmapped udp port 4002")) << log.All();
  }
}

TEST(Upnp, MapperSurfacesASoapFault) {
  testing::EnsureSandbox();
  testing::LogLines log;
  FakeIgd fake;
  fake.Fault("AddPortMapping", 718);
  testing::ChangeLog changes;
  PortMapper mapper(IgdOptions(fake), std::vector<uint16_t>{4001}, changes.Fn());
  mapper.Start();
  // The change callback runs even when mapping fails, with an empty list, so one call shows that
  // the first attempt is over.
  EXPECT_TRUE(testing::Eventually([&] { return changes.Calls() >= 1; }));
  mapper.Stop();
  EXPECT_TRUE(changes.Latest().empty());
  EXPECT_TRUE(fake.Actions("DeletePortMapping").empty()) << "nothing was mapped";
  EXPECT_TRUE(log.Has("upnp: AddPortMapping: 718 ConflictInMappingEntry")) << log.All();
}

}  // namespace
}  // namespace qb::p2p
