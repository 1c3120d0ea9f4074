// A fresh store on each backend: SQLite in a temp directory, PostgreSQL in a
// cluster this process starts (one per process, shared by its tests).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "teamserver/pg_cluster.h"
#include "teamserver/store.h"

namespace qb::teamserver::testing {

inline PgCluster* SharedCluster(std::string& error) {
  static std::string start_error;
  static std::unique_ptr<PgCluster> cluster = PgCluster::Start(start_error);
  error = start_error;
  return cluster.get();
}

class StoreTarget {
 public:
  // `backend` is "sqlite" or "postgresql"; target() is empty on failure.
  explicit StoreTarget(const std::string& backend) {
    static std::atomic<int> n{0};
    if (backend == "sqlite") {
      char tmpl[] = "/tmp/qb-ts-XXXXXX";
      dir_ = mkdtemp(tmpl);
      target_ = dir_ + "/team.db";
      return;
    }
    PgCluster* c = SharedCluster(error_);
    if (!c) return;
    std::string db = "t" + std::to_string(getpid()) + "_" + std::to_string(n++);
    if (!c->CreateDatabase(db)) {
      error_ = "CREATE DATABASE failed";
      return;
    }
    target_ = c->Url(db);
  }
  ~StoreTarget() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& target() const { return target_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_, target_, error_;
};

inline std::unique_ptr<Store> OpenOrFail(const StoreTarget& t) {
  if (t.target().empty()) {
    ADD_FAILURE() << "no database: " << t.error();
    return nullptr;
  }
  auto s = Store::Open(t.target(), 8);
  if (!s) {
    ADD_FAILURE() << "open store: " << s.error().text;
    return nullptr;
  }
  return std::move(*s);
}

}  // namespace qb::teamserver::testing
