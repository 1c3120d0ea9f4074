// A UPnP Internet Gateway Device on 127.0.0.1 for tests: a root description
// (InternetGatewayDevice:1 > WANDevice:1 > WANConnectionDevice:1 with a
// WANIPConnection:1 service) and that service's SOAP control URL answering
// GetExternalIPAddress, AddPortMapping and DeletePortMapping the way IGDs
// do, faults included. It records every SOAP action with its arguments,
// keeps the mapping table, and can be told to fault an action with a UPnP
// error code or to take only permanent leases (error 725).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace qb::testing {

class FakeIgd {
 public:
  struct Action {
    std::string name;  // "AddPortMapping"
    std::map<std::string, std::string> args;  // "NewExternalPort" -> "4001"
  };

  FakeIgd() : server_([this](const TestRequest& r) { return Handle(r); }) {}

  std::string DescriptionUrl() const { return server_.url() + "/rootDesc.xml"; }

  std::vector<Action> Actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  std::vector<Action> Actions(const std::string& name) {
    std::vector<Action> out;
    for (auto& a : Actions())
      if (a.name == name) out.push_back(a);
    return out;
  }
  // "TCP 4001" -> the internal client and port, for mappings held now.
  std::map<std::string, std::string> Table() {
    std::lock_guard lock(mu_);
    return table_;
  }

  // Faults `action` with `code` (0 clears it).
  void Fault(const std::string& action, int code) {
    std::lock_guard lock(mu_);
    faults_[action] = code;
  }
  void PermanentLeasesOnly(bool on) {
    std::lock_guard lock(mu_);
    permanent_only_ = on;
  }
  void ExternalAddress(std::string a) {
    std::lock_guard lock(mu_);
    external_ = std::move(a);
  }

 private:
  static constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

  static std::string Description() {
    return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL>
</service></serviceList>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)";
  }

  static std::string Envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>\r\n";
  }

  static TestResponse Xml(int status, std::string body) {
    TestResponse r = TestResponse::Text(status, std::move(body));
    r.headers.push_back({"Content-Type", "text/xml; charset=\"utf-8\""});
    return r;
  }

  static TestResponse SoapFault(int code, const std::string& description) {
    return Xml(500, Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                             "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                             std::to_string(code) + "</errorCode><errorDescription>" + description +
                             "</errorDescription></UPnPError></detail></s:Fault>"));
  }

  static TestResponse Ok(const std::string& action, const std::string& inner = "") {
    return Xml(200, Envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + inner + "</u:" + action +
                             "Response>"));
  }

  // The text of <name>...</name> (any namespace prefix) in `body`.
  static std::string Arg(const std::string& body, const std::string& name) {
    const size_t open = body.find(name + ">");
    if (open == std::string::npos) return "";
    const size_t start = open + name.size() + 1;
    const size_t end = body.find('<', start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
  }

  TestResponse Handle(const TestRequest& r) {
    if (r.method == "GET" && r.path == "/rootDesc.xml") return Xml(200, Description());
    if (r.method != "POST" || r.path != "/ctl/IPConn") return TestResponse::Text(404, "not found");
    // SOAPAction: "urn:...:WANIPConnection:1#AddPortMapping"
    std::string soap = r.Header("soapaction");
    std::erase(soap, '"');
    const size_t hash = soap.find('#');
    if (hash == std::string::npos || soap.substr(0, hash) != kService) return SoapFault(401, "Invalid Action");
    Action a{soap.substr(hash + 1), {}};
    for (const char* name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
                             "NewInternalClient", "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"})
      if (r.body.find(std::string(name) + ">") != std::string::npos) a.args[name] = Arg(r.body, name);

    std::lock_guard lock(mu_);
    actions_.push_back(a);
    if (auto f = faults_.find(a.name); f != faults_.end() && f->second != 0) return SoapFault(f->second, "Fault");
    const std::string key = a.args["NewProtocol"] + " " + a.args["NewExternalPort"];
    if (a.name == "GetExternalIPAddress")
      return Ok(a.name, "<NewExternalIPAddress>" + external_ + "</NewExternalIPAddress>");
    if (a.name == "AddPortMapping") {
      if (permanent_only_ && a.args["NewLeaseDuration"] != "0") return SoapFault(725, "OnlyPermanentLeasesSupported");
      const std::string target = a.args["NewInternalClient"] + ":" + a.args["NewInternalPort"];
      if (auto it = table_.find(key); it != table_.end() && it->second != target)
        return SoapFault(718, "ConflictInMappingEntry");
      table_[key] = target;
      return Ok(a.name);
    }
    if (a.name == "DeletePortMapping") {
      if (table_.erase(key) == 0) return SoapFault(714, "NoSuchEntryInArray");
      return Ok(a.name);
    }
    return SoapFault(401, "Invalid Action");
  }

  std::mutex mu_;
  std::vector<Action> actions_;
  std::map<std::string, std::string> table_;
  std::map<std::string, int> faults_;
  bool permanent_only_ = false;
  std::string external_ = "192.0.2.77";
  HttpTestServer server_;  // last: stops (joining its threads) before the state above goes
};

}  // namespace qb::testing
