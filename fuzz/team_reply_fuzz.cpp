// The team client's readers on arbitrary reply bodies (and statuses): the
// signed-in user, the manifest, the change feed and one pulled file. Every
// reply yields a record or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http.h"
#include "team/client.h"

namespace {

// Answers every request with the fuzzer's bytes.
class ReplayClient final : public qb::http::Client {
 public:
  int status = 200;
  std::string body;
  qb::Result<qb::http::Response> Do(const qb::http::Request&) override {
    qb::http::Response r;
    r.status = status;
    r.body = body;
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ReplayClient http;
  // The first byte picks the status: mostly 200, sometimes an error status.
  http.status = data[0] < 224 ? 200 : 400 + data[0] % 120;
  http.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  qb::team::Client client("http://127.0.0.1:1", "tok", http);
  (void)client.GetMe();
  (void)client.GetManifest();
  (void)client.GetChanges(qb::team::Time::FromUnix(0, 0));
  (void)client.PullFile(".claude/agents/x.md");
  return 0;
}
