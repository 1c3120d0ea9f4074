// A temporary home directory for one test: HOME points at it while the
// fixture lives, and it is removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/paths.h"

namespace qb::testing {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/qbhome-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    path_ = d;
    if (const char* h = std::getenv("HOME")) old_ = h, had_old_ = true;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (had_old_) ::setenv("HOME", old_.c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return Join(path_, rel); }

  // Writes `content` at HOME/rel, creating parents.
  std::string Write(std::string_view rel, std::string_view content) const {
    std::string p = Join(path_, rel);
    EXPECT_TRUE(MakeDirs(Dir(p), 0755));
    EXPECT_TRUE(WriteFile(p, content, 0644));
    return p;
  }

 private:
  std::string path_;
  std::string old_;
  bool had_old_ = false;
};

}  // namespace qb::testing
