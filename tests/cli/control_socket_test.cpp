// The control socket between a running program and the command line: the
// method table's answers and rejections pass through whole; what is not a
// well-formed request of this user gets no call; files and modes are private.
#include "app/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/control_protocol.h"
#include "app/method_table.h"
#include "cli/control_client.h"
#include "core/fs.h"
#include "core/paths.h"

namespace qb::app {
namespace {

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qbctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = Join(dir_, "quillbay/control.sock");
    table_.Bind("Echo", [](std::string s) { return s + "!"; });
    table_.Bind("Refuse", []() -> Status { return Fail("sync not running"); });
    table_.Bind("Raw", [] { return RawJson{R"("pre\tencoded")", 0}; });
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A raw connection, for what the client never sends.
  int Connect() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  std::string dir_, path_;
  MethodTable table_;
};

TEST_F(ControlSocketTest, AnswersAsTheMethodTable) {
  ControlSocket sock(table_);
  ASSERT_TRUE(sock.Listen(path_));
  EXPECT_EQ(Stat(path_)->st_mode & 0777, 0600u);
  EXPECT_EQ(Stat(Dir(path_))->st_mode & 0777, 0700u);

  struct Case {
    std::string method;
    Json args;
    std::string result;  // the string result, or
    std::string error;   // the rejection's text
  } cases[] = {
      {"Echo", Json::array({"hi"}), "hi!", ""},
      {"Raw", Json::array(), "pre\tencoded", ""},
      {"Refuse", Json::array(), "", "sync not running"},
      {"Echo", Json::array(), "", "Echo: expected 1 argument, got 0"},
      {"Nope", Json::array(), "", "unknown method: Nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = cli::CallRunning(path_, c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().not_running);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST_F(ControlSocketTest, RefusesMalformedAndOversizedRequests) {
  ControlSocket sock(table_, {.max_request_bytes = 64});
  ASSERT_TRUE(sock.Listen(path_));

  int fd = Connect();
  ASSERT_TRUE(WriteFrame(fd, "[\"Echo\"]"));
  auto reply = ReadFrame(fd, kMaxControlReplyBytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParseJson(*reply)["error"], "bad request: expected {\"method\": NAME, \"args\": [...]}");
  ::close(fd);

  // A length over the limit is not read at all: the connection just ends
  // (the server may close before the body is even written).
  fd = Connect();
  (void)WriteFrame(fd, std::string(65, ' '));
  auto none = ReadFrame(fd, kMaxControlReplyBytes);
  ASSERT_FALSE(none);
  // Closed before our frame was read, the end may come as a reset.
  EXPECT_TRUE(none.error() == "connection closed" || none.error() == "read: Connection reset by peer") << none.error();
  ::close(fd);

  // And the socket still serves.
  EXPECT_EQ(cli::CallRunning(path_, "Echo", Json::array({"x"})).value_or(Json()), "x!");
}

TEST_F(ControlSocketTest, OneProgramPerSocketAndNoneLeftBehind) {
  {
    ControlSocket first(table_);
    ASSERT_TRUE(first.Listen(path_));
    ControlSocket second(table_);
    auto r = second.Listen(path_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("already serves"), std::string::npos);
  }
  EXPECT_FALSE(Exists(path_));
  auto gone = cli::CallRunning(path_, "Echo", Json::array({"x"}));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().not_running);

  // A socket file of a program that crashed is taken over.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  ASSERT_TRUE(Exists(path_));
  EXPECT_TRUE(cli::CallRunning(path_, "Echo", Json::array({"x"})).error().not_running);
  ControlSocket again(table_);
  ASSERT_TRUE(again.Listen(path_));
  EXPECT_EQ(cli::CallRunning(path_, "Echo", Json::array({"y"})).value_or(Json()), "y!");
}

TEST_F(ControlSocketTest, PrivateDirectoryIsEnforced) {
  std::string other = Join(dir_, "open");
  ASSERT_EQ(::mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0777), 0);
  ASSERT_TRUE(EnsurePrivateDir(other));
  EXPECT_EQ(Stat(other)->st_mode & 0777, 0700u);

  std::string link = Join(dir_, "link");
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  auto r = EnsurePrivateDir(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), link + ": not a directory");
}

}  // namespace
}  // namespace qb::app
