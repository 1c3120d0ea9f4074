// What the App needs from whichever front-end host runs it (the GTK window or
// the loopback HTTP bridge): events to the page, window operations, the
// folder chooser and the default browser. Implementations are thread-safe:
// bound methods call them from worker threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace qb::app {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends a named event; nullopt means "no payload" (distinct from a null one).
  virtual void Emit(std::string_view name, const std::optional<Json>& payload) = 0;
  virtual void Hide() = 0;
  virtual void Show() = 0;
  // A native single-folder chooser with only a title. "" when cancelled; an
  // error when the dialog itself failed.
  virtual Result<std::string> ChooseDirectory(std::string_view title) = 0;
  // Hands an http(s) address to the default browser; returns at once.
  virtual void OpenURL(const std::string& url) = 0;
};

}  // namespace qb::app
