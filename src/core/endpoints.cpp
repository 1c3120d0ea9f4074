/*
 * Settles each network setting in a fixed order: environment variable, then sandbox rule, then
 * default. The variables are read again on each call and nothing is cached, so a change shows at
 * the next call.
 */
#include "core/endpoints.h"

#include <cstdlib>
#include <string_view>

#include "build_config.h"
#include "core/strings.h"

namespace qb::endpoints {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> Base(const char* env, const char* def) {
  // An empty value counts as unset here, unlike in the list settings below, where a set variable
  // wins even when empty.
  if (auto v = Env(env); v && !v->empty()) return TrimSlash(*v);
  if (Sandbox()) return std::nullopt;
  return TrimSlash(def);
}

}  // namespace

bool Sandbox() {
  auto v = Env("QUILLBAY_SANDBOX");
  // Any other text turns the sandbox on, even "false".
  return v && !v->empty() && *v != "0";
}

std::optional<std::string> GithubApi() { return Base("QUILLBAY_GITHUB_API", build::kGithubApi); }
std::optional<std::string> GithubRaw() { return Base("QUILLBAY_GITHUB_RAW", build::kGithubRaw); }

std::vector<std::string> Bootstrap(const std::vector<std::string>& defaults) {
  if (auto v = Env("QUILLBAY_BOOTSTRAP")) return SplitList(*v);
  if (Sandbox()) return {};
  return defaults;
}

bool MdnsEnabled() {
  if (auto v = Env("QUILLBAY_MDNS")) return *v != "0";
  return !Sandbox();
}

std::vector<std::string> ListenAddrs(const std::vector<std::string>& defaults) {
  if (auto v = Env("QUILLBAY_LISTEN")) return SplitList(*v);
  // Port 0 lets the system pick a free port.
  if (Sandbox())
    return {"/ip4/127.0.0.1/tcp/0", "/ip6/::1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"};
  return defaults;
}

std::vector<std::string> Relays() {
  if (auto v = Env("QUILLBAY_RELAYS")) return SplitList(*v);
  return {};
}

}  // namespace qb::endpoints
