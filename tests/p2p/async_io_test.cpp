// Exact reads carry what ended them as a code: the stream running dry, a
// stream's own coded failure and a plain failure text, each as it came.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "p2p/transport/async_io.h"

namespace qb::p2p {
namespace {

// Serves its bytes in pieces of at most `piece`, then ends cleanly or with
// `failure`.
class ScriptedStream : public AsyncByteStream {
 public:
  ScriptedStream(Bytes in, size_t piece, std::optional<Error> failure)
      : in_(std::move(in)), piece_(piece), failure_(std::move(failure)) {}
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto n = co_await ReadSomeCoded(buf);
    if (!n) co_return TextOf(n.error());
    co_return *n;
  }
  Task<CodedResult<size_t>> ReadSomeCoded(std::span<uint8_t> buf) override {
    if (pos_ == in_.size()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return size_t{0};
    }
    const size_t n = std::min({buf.size(), in_.size() - pos_, piece_});
    std::copy_n(in_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<Status> WriteAll(ByteView) override { co_return Status{}; }
  void Abort() override {}

 private:
  Bytes in_;
  size_t pos_ = 0;
  size_t piece_;
  std::optional<Error> failure_;
};

// Only the text-typed ReadSome: the base class gives its failures kOther.
class TextOnlyStream : public AsyncByteStream {
 public:
  Task<Result<size_t>> ReadSome(std::span<uint8_t>) override { co_return Fail("connection reset by peer"); }
  Task<Status> WriteAll(ByteView) override { co_return Status{}; }
  void Abort() override {}
};

template <class T>
T RunTask(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> Task<void> { out = co_await std::move(task); }, asio::detached);
  io.run();
  return std::move(*out);
}

TEST(ReadExact, EndsAndFailuresKeepTheirCodeAndText) {
  struct Case {
    const char* name;
    size_t have;                   // bytes the stream holds
    std::optional<Error> failure;  // how it ends after them
    bool ok;
    ErrorCode code;
    const char* text;
  };
  const Case cases[] = {
      {"whole", 8, std::nullopt, true, ErrorCode::kOther, ""},
      {"dry before any byte", 0, std::nullopt, false, ErrorCode::kUnexpectedEnd, "unexpected EOF"},
      {"dry midway", 5, std::nullopt, false, ErrorCode::kUnexpectedEnd, "unexpected EOF"},
      {"stream's own code", 3, Error{ErrorCode::kReset, "stream reset"}, false, ErrorCode::kReset, "stream reset"},
      {"stream's own end", 3, Error{ErrorCode::kUnexpectedEnd, "unexpected EOF"}, false, ErrorCode::kUnexpectedEnd,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Bytes in(c.have);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    ScriptedStream s(in, 3, c.failure);
    Bytes buf(8);
    auto st = RunTask(ReadExactCoded(s, buf));
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(buf, in) << c.name;
      continue;
    }
    EXPECT_EQ(st.error().code, c.code) << c.name;
    EXPECT_EQ(st.error().text, c.text) << c.name;
    // The text-only form says the same words.
    ScriptedStream again(in, 3, c.failure);
    auto plain = RunTask(ReadExact(again, buf));
    ASSERT_FALSE(plain) << c.name;
    EXPECT_EQ(plain.error(), c.text) << c.name;
  }
}

TEST(ReadExact, PlainFailureTextIsKeptWithoutMeaning) {
  TextOnlyStream s;
  Bytes buf(4);
  auto st = RunTask(ReadExactCoded(s, buf));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ErrorCode::kOther);
  EXPECT_EQ(st.error().text, "connection reset by peer");
}

}  // namespace
}  // namespace qb::p2p
