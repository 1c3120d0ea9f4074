// One libp2p stream's throughput over loopback (256 MiB) and the time to
// open 1,000 streams, our host to our host, over TCP (Noise, Yamux) or, with
// the argument "quic", over QUIC v1. The js-libp2p anchor for the same two
// figures is bench/p2p_bench.mjs, run next to it by `make bench`.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "p2p/host.h"

using namespace qb::p2p;
using namespace std::chrono_literals;

// CPU time of the whole process so far, all threads: with the machine
// shared, this says more about the stack's own cost than the wall clock.
static double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Context switches of the whole process so far, all threads: each one is a
// hand-off between threads (or a preemption) the stack paid for.
static long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

int main(int argc, char** argv) {
  const bool quic = argc > 1 && std::string_view(argv[1]) == "quic";
  auto make = [quic](uint8_t seed) {
    HostOptions o;
    o.listen_addrs = {quic ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"};
    return std::move(*Host::Create(*PrivateKey::FromSeed(Bytes(32, seed)), o));
  };
  auto a = make(1), b = make(2);
  const size_t total = 256u << 20;
  std::atomic<size_t> got{0};
  b->SetStreamHandler("/sink", [&](Stream s) {
    Bytes buf(1 << 20);
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    (void)s.Close();
  });
  b->SetStreamHandler("/nop", [](Stream s) { (void)s.Close(); });
  if (!a->Connect(b->Id(), b->Addrs(), 5s)) return 1;

  Bytes chunk(1 << 20, 7);
  const double cpu0 = CpuSeconds();
  const long switches0 = ContextSwitches();
  auto t0 = std::chrono::steady_clock::now();
  auto s = a->NewStream(b->Id(), "/sink", 5s);
  if (!s) return 2;
  for (size_t i = 0; i < total; i += chunk.size())
    if (!s->Write(chunk)) return 3;
  (void)s->CloseWrite();
  while (got.load() < total) std::this_thread::sleep_for(1ms);
  double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ours throughput: %.1f MiB/s (256 MiB in %.2fs, %.2fs CPU, %ld context switches)\n", 256 / sec, sec,
              CpuSeconds() - cpu0, ContextSwitches() - switches0);

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto st = a->NewStream(b->Id(), "/nop", 5s);
    if (!st) return 4;
    (void)st->Close();
  }
  sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("ours 1000 streams: %.3fs\n", sec);
  a->Close();
  b->Close();
  return 0;
}
