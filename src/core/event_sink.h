// Where a subsystem's events for the page go. The App implements it and
// hands it to each subsystem it starts, so an event goes straight up to the
// page instead of through a layer that has nothing to do with it.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace qb {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Raises the named event with its payload; safe from any thread.
  virtual void Emit(std::string_view name, const Json& payload) = 0;
};

// A sink that hands each event to a function (tools and tests).
class CallbackSink final : public EventSink {
 public:
  using Fn = std::function<void(std::string_view name, const Json& payload)>;
  explicit CallbackSink(Fn fn) : fn_(std::move(fn)) {}
  void Emit(std::string_view name, const Json& payload) override {
    if (fn_) fn_(name, payload);
  }

 private:
  Fn fn_;
};

}  // namespace qb
