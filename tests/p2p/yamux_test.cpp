// Multistream-select and Yamux over plain loopback TCP pairs, driven on one
// io_context thread by coroutines.
#include <gtest/gtest.h>

#include "p2p/mux/multistream.h"
#include "p2p/mux/yamux.h"
#include "p2p/security/secure_conn.h"
#include "p2p_test_util.h"

namespace qb::p2p {
namespace {

using asio::ip::tcp;
using testing::Pattern;

std::pair<std::unique_ptr<TcpByteStream>, std::unique_ptr<TcpByteStream>> TcpPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::make_unique<TcpByteStream>(std::move(a)), std::make_unique<TcpByteStream>(std::move(b))};
}

// Runs `body` to completion on `io`.
template <class F>
void RunBody(asio::io_context& io, F body) {
  bool done = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await body();
    done = true;
    io.stop();  // the sessions' loops would keep it running
  }, asio::detached);
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(done) << "test body did not finish";
}

TEST(Multistream, NegotiatesWithNaAndFailsWhenNothingMatches) {
  struct Case {
    std::vector<std::string> proposals;
    std::string supported;
    std::string want;  // empty: failure expected
  };
  const Case cases[] = {
      {{"/a/1", "/b/1"}, "/b/1", "/b/1"},
      {{"/a/1"}, "/a/1", "/a/1"},
      {{"/a/1", "/c/1"}, "/b/1", ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [x, y] = TcpPair(io);
    Result<std::string> ri, rr;
    RunBody(io, [&]() -> Task<void> {
      // Handed to co_spawn itself, so its captures live as long as it runs.
      asio::co_spawn(io, [&]() -> Task<void> {
        rr = co_await HandleProtocolSelect(*y, [&](std::string_view p) { return p == c.supported; });
      }, asio::detached);
      ri = co_await SelectProtocol(*x, c.proposals);
      if (!ri) x->Abort();
    });
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
    if (c.want.empty()) {
      ASSERT_FALSE(ri);
      EXPECT_EQ(ri.error(), "protocols not supported");
    } else {
      ASSERT_TRUE(ri) << ri.error();
      EXPECT_EQ(*ri, c.want);
      ASSERT_TRUE(rr);
      EXPECT_EQ(*rr, c.want);
    }
  }
}

TEST(Multistream, RefusesMalformedMessages) {
  const Bytes cases[] = {
      EncodeMultistreamMessage("/not-multistream/1.0.0"),
      Bytes{0x05, 'a', 'b', 'c', 'd', 'e'},  // no newline
      Bytes{0xff, 0xff, 0x03},               // over the size limit
      Bytes{0x00},                           // empty message
      Bytes{0x03, 'a'},                      // ends early
  };
  for (const auto& bad : cases) {
    asio::io_context io;
    auto [x, y] = TcpPair(io);
    Result<std::string> r;
    RunBody(io, [&]() -> Task<void> {
      co_await x->WriteAll(bad);
      x->Abort();
      r = co_await HandleProtocolSelect(*y, [](std::string_view) { return true; });
    });
    EXPECT_FALSE(r) << bad.size();
  }
}

struct Sessions {
  asio::io_context io;
  std::shared_ptr<YamuxSession> client, server;
  std::vector<std::shared_ptr<YamuxStream>> accepted;
  std::string client_closed, server_closed;
  ErrorCode client_code = ErrorCode::kOther, server_code = ErrorCode::kOther;
  Signal* accepted_signal = nullptr;

  explicit Sessions(YamuxOptions opts = {}) {
    auto [a, b] = TcpPair(io);
    client = std::make_shared<YamuxSession>(io.get_executor(), std::move(a), true, opts);
    server = std::make_shared<YamuxSession>(io.get_executor(), std::move(b), false, opts);
    client->Start([](auto st) { st->Reset(); }, [this](const Error& r) {
      client_closed = r.text;
      client_code = r.code;
    });
    server->Start([this](auto st) { accepted.push_back(st); }, [this](const Error& r) {
      server_closed = r.text;
      server_code = r.code;
    });
  }
  ~Sessions() {
    // Closing drops the streams each session holds (and that hold it).
    client->Close("done");
    server->Close("done");
  }
  Task<std::shared_ptr<YamuxStream>> Accept() {
    asio::steady_timer t(io);
    while (accepted.empty()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kNoThrow);
    }
    auto s = accepted.front();
    accepted.erase(accepted.begin());
    co_return s;
  }
};

Task<Bytes> ReadToEnd(YamuxStream& s, size_t chunk, bool slow, asio::io_context& io) {
  Bytes out;
  std::vector<uint8_t> buf(chunk);
  asio::steady_timer t(io);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    if (slow) {
      t.expires_after(std::chrono::microseconds(50));
      co_await t.async_wait(kNoThrow);
    }
  }
  co_return out;
}

TEST(Yamux, LargeWritesToASlowReaderArriveWholeWithinTheWindow) {
  Sessions s;
  const Bytes big = Pattern(3 << 20);
  Bytes got;
  RunBody(s.io, [&]() -> Task<void> {
    auto st = *s.client->OpenStream();
    asio::co_spawn(s.io, [&, st]() -> Task<void> {
      EXPECT_TRUE(co_await st->WriteAll(big));
      EXPECT_TRUE(st->CloseWrite());
    }, asio::detached);
    auto in = co_await s.Accept();
    got = co_await ReadToEnd(*in, 1000, true, s.io);
  });
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // Had the writer overrun the window, the receiver would have closed.
  EXPECT_TRUE(s.server_closed.empty()) << s.server_closed;
}

// Once WriteAll returns the writer may refill or free its buffer, and the
// remote still gets what was written (a write must not keep pointing at it).
TEST(Yamux, AWritersBufferIsFreeAgainOnceWriteAllReturns) {
  Sessions s;
  Bytes sent, got;
  RunBody(s.io, [&]() -> Task<void> {
    auto st = *s.client->OpenStream();
    asio::co_spawn(s.io, [&, st]() -> Task<void> {
      auto buf = std::make_unique<Bytes>(Pattern(1 << 20));
      for (uint8_t round = 0; round < 4; ++round) {
        for (auto& b : *buf) b = static_cast<uint8_t>(b + 1);
        sent.insert(sent.end(), buf->begin(), buf->end());
        EXPECT_TRUE(co_await st->WriteAll(*buf));
      }
      buf.reset();
      EXPECT_TRUE(st->CloseWrite());
    }, asio::detached);
    auto in = co_await s.Accept();
    got = co_await ReadToEnd(*in, 64 * 1024, false, s.io);
  });
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A write the connection's close cuts short fails, and holds on to none of
// the writer's memory afterwards (freed at once here, under ASan).
TEST(Yamux, AWriteCutShortByTheCloseFailsAndLetsGoOfItsData) {
  Sessions s;
  Status write;
  RunBody(s.io, [&]() -> Task<void> {
    auto st = *s.client->OpenStream();
    // Nobody reads on the other side: the write waits for window updates.
    asio::co_spawn(s.io, [&]() -> Task<void> {
      co_await s.Accept();
      s.client->Close("closed by the test");
    }, asio::detached);
    auto buf = std::make_unique<Bytes>(Pattern(3 << 20));
    write = co_await st->WriteAll(*buf);
    buf.reset();
    asio::steady_timer t(s.io, std::chrono::milliseconds(20));
    co_await t.async_wait(kNoThrow);  // the loops get to run after the free
  });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "connection closed");
}

// Whatever the parts a write is gathered from and the sizes the reader asks
// for, the bytes come out of the Noise frames whole and in order.
TEST(SecureConn, GatheredWritesArriveWholeWhateverTheReadSizes) {
  struct Case {
    std::vector<size_t> parts;
    size_t read;  // the reader's buffer
  };
  const std::vector<Case> cases = {
      {{5}, 1},
      {{65519}, 100000},  // exactly one frame
      {{65520}, 7},       // one byte into a second frame
      {{1, 70000, 0, 130000, 3}, 65519},
      {{12, 262144, 12, 262144}, 12},
      {{200000}, 65520},
      {{0, 0, 10}, 1 << 20},
  };
  asio::io_context io;
  auto [a, b] = TcpPair(io);
  std::unique_ptr<SecureConn> client, server;
  RunBody(io, [&]() -> Task<void> {
    const PrivateKey ka = testing::KeyFromByte(1), kb = testing::KeyFromByte(2);
    bool server_done = false;
    asio::co_spawn(io, [&]() -> Task<void> {
      auto s = co_await SecureConn::Handshake(std::move(b), false, kb, std::nullopt);
      EXPECT_TRUE(s) << (s ? "" : s.error());
      if (s) server = std::move(*s);
      server_done = true;
    }, asio::detached);
    auto c = co_await SecureConn::Handshake(std::move(a), true, ka, PeerId::FromPublicKey(kb.Public()));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) co_return;
    client = std::move(*c);
    asio::steady_timer t(io);
    while (!server_done) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kNoThrow);
    }
    if (!server) co_return;
    for (const auto& k : cases) {
      size_t total = 0;
      for (size_t n : k.parts) total += n;
      const Bytes data = Pattern(total);
      std::vector<ByteView> parts;
      size_t off = 0;
      for (size_t n : k.parts) {
        parts.push_back(ByteView(data).subspan(off, n));
        off += n;
      }
      bool written = false;
      asio::co_spawn(io, [&]() -> Task<void> {
        EXPECT_TRUE(co_await client->WriteAllV(parts));
        written = true;
      }, asio::detached);
      Bytes got, buf(k.read);
      while (got.size() < total) {
        auto n = co_await server->ReadSome(buf);
        EXPECT_TRUE(n && *n > 0);
        if (!n || *n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
      EXPECT_EQ(got, data) << "parts " << k.parts.size() << ", reads of " << k.read;
      while (!written) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(kNoThrow);
      }
    }
  });
  ASSERT_TRUE(client && server);
}

// Streams whose readers keep up grow their windows, each up to max_window
// and all together within max_window_growth; the remote never overruns them
// (the receiver would close), and a closed stream gives its growth back.
TEST(Yamux, WindowsGrowWithinTheSessionBudgetAndShrinkBackWhenStreamsEnd) {
  YamuxOptions o;  // windows start at 256 KiB, as every peer assumes
  o.max_window = 1 << 20;
  o.max_window_growth = 1280 * 1024;  // not enough for all three streams to reach max_window
  Sessions s(o);
  const Bytes big = Pattern(4 << 20);
  size_t peak = 0;
  std::vector<Bytes> got(3);
  RunBody(s.io, [&]() -> Task<void> {
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      auto st = *s.client->OpenStream();
      asio::co_spawn(s.io, [&, st]() -> Task<void> {
        EXPECT_TRUE(co_await st->WriteAll(big));
        EXPECT_TRUE(st->CloseWrite());
      }, asio::detached);
    }
    for (int i = 0; i < 3; ++i) {
      auto in = co_await s.Accept();
      asio::co_spawn(s.io, [&, in, i]() -> Task<void> {
        Bytes buf(1 << 20);
        for (;;) {
          auto n = co_await in->ReadSome(buf);
          if (!n || *n == 0) break;
          got[i].insert(got[i].end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
          peak = std::max(peak, s.server->WindowGrowth());
        }
        EXPECT_TRUE(in->CloseWrite());
        ++done;
      }, asio::detached);
    }
    asio::steady_timer t(s.io);
    while (done < 3) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kNoThrow);
    }
    // The client's FIN for the readers' CloseWrite may still be on its way.
    while (s.server->NumStreams() > 0) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kNoThrow);
    }
  });
  for (const auto& g : got) EXPECT_TRUE(g == big);
  // More than one stream grew, and together they stayed within the budget.
  EXPECT_GT(peak, o.max_window - o.window);
  EXPECT_LE(peak, o.max_window_growth);
  EXPECT_EQ(s.server->WindowGrowth(), 0u);
  EXPECT_TRUE(s.server_closed.empty()) << s.server_closed;
}

TEST(Yamux, HalfCloseLetsTheOtherSideAnswer) {
  Sessions s;
  Bytes reply;
  RunBody(s.io, [&]() -> Task<void> {
    auto st = *s.client->OpenStream();
    EXPECT_TRUE(co_await st->WriteAll(AsBytes("question")));
    EXPECT_TRUE(st->CloseWrite());
    EXPECT_FALSE(co_await st->WriteAll(AsBytes("more")));  // closed for writing
    auto in = co_await s.Accept();
    auto q = co_await ReadToEnd(*in, 64, false, s.io);
    EXPECT_EQ(AsText(q), "question");
    EXPECT_TRUE(co_await in->WriteAll(AsBytes("answer")));
    EXPECT_TRUE(in->CloseWrite());
    reply = co_await ReadToEnd(*st, 64, false, s.io);
  });
  EXPECT_EQ(AsText(reply), "answer");
  EXPECT_EQ(s.client->NumStreams(), 0u);
}

TEST(Yamux, ResetFailsTheRemoteReaderAndWriter) {
  Sessions s;
  Result<size_t> read = 0;
  Status write;
  RunBody(s.io, [&]() -> Task<void> {
    auto st = *s.client->OpenStream();
    EXPECT_TRUE(co_await st->WriteAll(AsBytes("x")));
    auto in = co_await s.Accept();
    uint8_t b[1];
    EXPECT_EQ(*(co_await in->ReadSome(b)), 1u);
    st->Reset();
    read = co_await in->ReadSome(b);
    write = co_await in->WriteAll(AsBytes("y"));
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "stream reset");
  EXPECT_FALSE(write);
}

TEST(Yamux, PingAndGoAway) {
  Sessions s;
  RunBody(s.io, [&]() -> Task<void> {
    auto rtt = co_await s.client->Ping();
    EXPECT_TRUE(rtt);
    auto rtt2 = co_await s.server->Ping();
    EXPECT_TRUE(rtt2);
    s.server->GoAwayAndClose();
    asio::steady_timer t(s.io);
    while (!s.client->IsClosed()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kNoThrow);
    }
  });
  EXPECT_TRUE(s.client->GoAwayReceived());
  EXPECT_FALSE(s.client->OpenStream());
  EXPECT_TRUE(s.server->IsClosed());
}

TEST(Yamux, AGracefulCloseEndsBothSidesOrdinarily) {
  // Our own graceful close and the remote's are ordinary ends, not failures
  // the host would report.
  Sessions s;
  s.client->GoAwayAndClose();
  RunBody(s.io, [&]() -> Task<void> {
    asio::steady_timer t(s.io);
    for (int i = 0; i < 5000 && !(s.client->IsClosed() && s.server->IsClosed()); ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(kNoThrow);
    }
  });
  ASSERT_TRUE(s.client->IsClosed() && s.server->IsClosed());
  EXPECT_EQ(s.client_code, ErrorCode::kClosed) << s.client_closed;
  EXPECT_EQ(s.server_code, ErrorCode::kEndOfStream) << s.server_closed;
}

TEST(Yamux, MalformedFramesCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  auto header = [](uint8_t ver, uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
    Bytes b = {ver, type, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    return b;
  };
  const Case cases[] = {
      {"version", header(1, 0, kSyn, 1, 0)},
      {"type", header(0, 9, 0, 1, 0)},
      {"over window", header(0, 0, kSyn, 1, 300 * 1024)},
      {"even id from the dialer", header(0, 1, kSyn, 2, 0)},
      {"stream zero", header(0, 1, kSyn, 0, 0)},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [a, b] = TcpPair(io);
    TcpByteStream* raw = a.get();
    auto server = std::make_shared<YamuxSession>(io.get_executor(), std::move(b), false);
    std::string closed;
    ErrorCode code = ErrorCode::kEndOfStream;
    server->Start([](auto) {}, [&](const Error& r) {
      closed = r.text;
      code = r.code;
    });
    RunBody(io, [&]() -> Task<void> {
      co_await raw->WriteAll(c.frame);
      Bytes junk(64 * 1024, 0);
      co_await raw->WriteAll(junk);
      asio::steady_timer t(io);
      while (!server->IsClosed()) {
        t.expires_after(std::chrono::milliseconds(1));
        co_await t.async_wait(kNoThrow);
      }
    });
    EXPECT_TRUE(server->IsClosed()) << c.name;
    EXPECT_FALSE(closed.empty()) << c.name;
    EXPECT_EQ(code, ErrorCode::kOther) << c.name;  // a failure, reported as one
    a->Abort();
  }
}

}  // namespace
}  // namespace qb::p2p
