// A Shell for tests: records events, window operations and opened addresses,
// and answers the folder chooser from a queue.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace qb::testing {

struct RecordedEvent {
  std::string name;
  std::optional<Json> payload;
};

class RecordingShell final : public app::Shell {
 public:
  void Emit(std::string_view name, const std::optional<Json>& payload) override {
    std::lock_guard g(mu_);
    events_.push_back({std::string(name), payload});
  }
  void Hide() override {
    std::lock_guard g(mu_);
    ++hides_;
  }
  void Show() override {
    std::lock_guard g(mu_);
    ++shows_;
  }
  Result<std::string> ChooseDirectory(std::string_view title) override {
    std::lock_guard g(mu_);
    titles_.emplace_back(title);
    if (answers_.empty()) return std::string();
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  void OpenURL(const std::string& url) override {
    std::lock_guard g(mu_);
    urls_.push_back(url);
  }

  void QueueAnswer(Result<std::string> a) {
    std::lock_guard g(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<RecordedEvent> events() {
    std::lock_guard g(mu_);
    return events_;
  }
  std::vector<std::string> EventNames() {
    std::lock_guard g(mu_);
    std::vector<std::string> n;
    for (auto& e : events_) n.push_back(e.name);
    return n;
  }
  void ClearEvents() {
    std::lock_guard g(mu_);
    events_.clear();
  }
  int hides() {
    std::lock_guard g(mu_);
    return hides_;
  }
  std::vector<std::string> titles() {
    std::lock_guard g(mu_);
    return titles_;
  }
  std::vector<std::string> urls() {
    std::lock_guard g(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
  std::deque<Result<std::string>> answers_;
  std::vector<std::string> titles_;
  std::vector<std::string> urls_;
  int hides_ = 0, shows_ = 0;
};

}  // namespace qb::testing
