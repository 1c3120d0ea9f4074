/*
 * Wraps miniupnpc's blocking calls to reach one internet gateway device and manage port mappings
 * on it. Find() fills an Impl with the device's control URL and service type and checks them and
 * the LAN address; the other methods pass these to SOAP calls without checking again, so an
 * UpnpIgd is only built once they are present. Failures come back as error results, not
 * exceptions.
 */
#include "p2p/nat/upnp.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>


namespace qb::p2p {
namespace {

constexpr int kUpnpOnlyPermanentLeases = 725;

// strupnperror gives null for a code it does not know; then the number stands alone.
std::string ErrorText(std::string_view action, int code) {
  std::string s = "upnp: " + std::string(action) + ": " + std::to_string(code);
  if (const char* name = strupnperror(code)) s += std::string(" ") + name;
  return s;
}

const char* ProtoArg(MapProtocol p) { return p == MapProtocol::kTcp ? "TCP" : "UDP"; }

}  // namespace

// Zeroed members let Find() return early at any point: FreeUPNPUrls then meets null pointers and
// has nothing to free.
struct UpnpIgd::Impl {
  UPNPUrls urls{};
  IGDdatas data{};
  ~Impl() { FreeUPNPUrls(&urls); }
  const char* service() const { return data.first.servicetype; }
};

UpnpIgd::UpnpIgd(std::unique_ptr<Impl> impl, std::string lan) : impl_(std::move(impl)), lan_(std::move(lan)) {}

UpnpIgd::~UpnpIgd() = default;

Result<std::unique_ptr<UpnpIgd>> UpnpIgd::Find(const PortMapOptions& opts) {
  auto impl = std::make_unique<Impl>();
  char lan[INET6_ADDRSTRLEN] = {};
  if (!opts.igd_url.empty()) {
    if (UPNP_GetIGDFromUrl(opts.igd_url.c_str(), &impl->urls, &impl->data, lan, sizeof lan) != 1)
      return Fail("upnp: no IGD description at " + opts.igd_url);
  } else {
    // SSDP multicasts on the LAN: not in the sandbox.
    if (!opts.find_gateway) return Fail("upnp: no IGD description URL given in sandbox mode");
    int err = 0;
    UPNPDev* devs = upnpDiscover(static_cast<int>(opts.ssdp_wait.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY,
                                 0, 2, &err);
    if (!devs) return Fail("upnp: no IGD found (discovery error " + std::to_string(err) + ")");
    const int found = UPNP_GetValidIGD(devs, &impl->urls, &impl->data, lan, sizeof lan);
    // The strings in urls are separate allocations, so the device list can be freed before found
    // is checked, which covers both outcomes.
    freeUPNPDevlist(devs);
    if (found != 1) {
      // Anything but a connected IGD is of no use for reaching us.
      return Fail(found == 2 ? "upnp: IGD not connected" : "upnp: no IGD found");
    }
  }
  if (impl->data.first.servicetype[0] == '\0' || !impl->urls.controlURL || !*impl->urls.controlURL)
    return Fail("upnp: the IGD has no WAN connection service");
  in_addr probe{};
  // Map() names this address as the internal client, and an IPv4 port mapping can only lead to an
  // IPv4 one.
  if (inet_pton(AF_INET, lan, &probe) != 1) return Fail("upnp: no IPv4 LAN address toward the IGD");
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<UpnpIgd>(new UpnpIgd(std::move(impl), lan));
}

Result<std::string> UpnpIgd::ExternalAddress() {
  char ext[40] = {};
  const int r = UPNP_GetExternalIPAddress(impl_->urls.controlURL, impl_->service(), ext);
  if (r != UPNPCOMMAND_SUCCESS) return Fail(ErrorText("GetExternalIPAddress", r));
  in_addr a{};
  // An all-zero address parses but cannot be reached from outside, so it is refused as well.
  if (inet_pton(AF_INET, ext, &a) != 1 || a.s_addr == 0)
    return Fail("upnp: bad external address \"" + std::string(ext) + "\"");
  return std::string(ext);
}

Result<UpnpMapping> UpnpIgd::Map(MapProtocol protocol, uint16_t internal_port, uint16_t external_port,
                                 uint32_t lease) {
  const std::string ext = std::to_string(external_port), in = std::to_string(internal_port);
  auto add = [&](uint32_t l) {
    const std::string duration = std::to_string(l);
    return UPNP_AddPortMapping(impl_->urls.controlURL, impl_->service(), ext.c_str(), in.c_str(), lan_.c_str(),
                               "Quill Bay", ProtoArg(protocol), nullptr, duration.c_str());
  };
  int r = add(lease);
  // A lease of 7200 refused with 725 is tried again as 0, and 0 is returned, so the caller knows
  // that the mapping does not run out by itself.
  if (r == kUpnpOnlyPermanentLeases && lease != 0) {
    lease = 0;
    r = add(lease);
  }
  if (r != UPNPCOMMAND_SUCCESS) return Fail(ErrorText("AddPortMapping", r));
  return UpnpMapping{protocol, internal_port, external_port, lease};
}

Status UpnpIgd::Unmap(MapProtocol protocol, uint16_t external_port) {
  const std::string ext = std::to_string(external_port);
  const int r = UPNP_DeletePortMapping(impl_->urls.controlURL, impl_->service(), ext.c_str(), ProtoArg(protocol),
                                       nullptr);
  if (r != UPNPCOMMAND_SUCCESS) return Fail(ErrorText("DeletePortMapping", r));
  return {};
}

}  // namespace qb::p2p
