// Fuzz harness for the sync wire decoders: DecodeMessage, every payload
// decoder and the peer-path gate, on arbitrary bytes. Built alone with
// -DQB_FUZZER_BUILD and libFuzzer (`make fuzz`); inside the test suite a
// bounded, deterministic run of seed inputs and their mutations goes through
// the same entry point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sync/message.h"
#include "sync/syncable.h"

namespace {

// Decoded payloads must survive an encode/decode round trip unchanged.
template <class Payload>
void CheckPayload(const qb::sync::SyncMessage& m) {
  Payload p;
  if (!qb::sync::UnmarshalPayload(m, &p)) return;
  auto again = qb::sync::DecodeMessage(qb::sync::EncodeMessage(m.type, p));
  if (!again) std::abort();
  Payload q;
  if (!qb::sync::UnmarshalPayload(*again, &q)) std::abort();
  if (qb::sync::ToJson(p) != qb::sync::ToJson(q)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::sync;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = DecodeMessage(bytes);
  // Taking the content out before the parse (as large messages do) decodes
  // exactly as the full parse, or fails exactly when it fails.
  auto spliced = DecodeMessage(bytes, 0);
  auto full = DecodeMessage(bytes, SIZE_MAX);
  if (spliced.has_value() != full.has_value()) std::abort();
  if (spliced && (spliced->type != full->type || spliced->payload != full->payload)) std::abort();
  if (!m) return 0;
  CheckPayload<FileAnnouncePayload>(*m);
  CheckPayload<FileRequestPayload>(*m);
  CheckPayload<FileDataPayload>(*m);
  CheckPayload<FileDeletePayload>(*m);
  CheckPayload<SyncStatePayload>(*m);
  FileRequestPayload r;
  if (UnmarshalPayload(*m, &r)) {
    auto a = ResolvePeerPath("/nonexistent-fuzz-home", r.path);
    // Whatever is accepted lies strictly inside the home directory.
    if (a && a->rfind("/nonexistent-fuzz-home/", 0) != 0) std::abort();
  }
  return 0;
}

#ifndef QB_FUZZER_BUILD
#include <gtest/gtest.h>

TEST(MessageFuzz, SeedsAndTheirMutationsDecodeCleanly) {
  const std::vector<std::string> seeds = {
      R"({"type":"file-announce","payload":{"path":"~/.claude/agents/a.md","hash":"ab","versions":{"P":1},"modified":1,"size":2}})",
      R"({"type":"file-request","payload":{"path":"~/.claude.json"}})",
      R"({"type":"file-data","payload":{"path":"~/x","content":"aGk=","hash":"ff","versions":{},"modified":5,"size":2}})",
      R"({"type":"file-delete","payload":{"path":"~/../x","versions":{"P":3},"deletedAt":99}})",
      R"({"type":"sync-request","payload":{}})",
      R"({"type":"sync-state","payload":{"files":{"~/a":{"hash":"h","modified":1,"size":2,"versions":{"P":1},"deleted":true,"deletedAt":7}}}})",
  };
  using namespace std::string_literals;
  const std::string alphabet = "{}[]\":,0123456789-.e~/\\ntrufalsnul \x00\xff\xc3"s;
  std::mt19937 rng(12345);  // fixed: the same inputs on every run
  size_t runs = 0;
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    for (int i = 0; i < 1000; ++i) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t pos = rng() % s.size();
        switch (rng() % 4) {
          case 0: s[pos] = alphabet[rng() % alphabet.size()]; break;
          case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
          case 2: s.erase(pos, 1 + rng() % 8); break;
          default: s.insert(pos, s.substr(rng() % s.size(), 1 + rng() % 16)); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
      ++runs;
    }
  }
  EXPECT_EQ(runs, seeds.size() * 1000);
}
#endif
