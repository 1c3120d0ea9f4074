// Collections: named groups of skill files kept by path in
// ~/.quillbay/collections.json. Only the program's own state changes; member
// files are never touched. Loading never fails. Every mutating operation
// reads the file fresh and writes it back whole (atomically) under the
// store's own lock; the App additionally holds its lock `mu` around the
// bound methods. No operation here emits an event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"

namespace qb::skills {

struct Collection {
  std::string id;
  std::string name;
  std::vector<std::string> skill_paths;  // in the order added, no duplicates
  int64_t created = 0;
  int64_t modified = 0;

  // Appends `path` unless it is a member; true when it was added.
  bool AddPath(const std::string& path, int64_t now = UnixNow());
  // Removes the first member equal to `path`; true when one was removed.
  bool RemovePath(const std::string& path, int64_t now = UnixNow());
};

// Keys "id", "name", "skillPaths" (never null), "created", "modified".
Json ToJson(const Collection& c);
// Always an array, [] when empty.
Json ToJson(const std::vector<Collection>& list);

std::string CollectionsFilePath();

// Missing, unreadable, invalid or wrongly typed content reads as no
// collections; records of the wrong shape are skipped.
std::vector<Collection> LoadCollections();
Status SaveCollections(const std::vector<Collection>& list);

// A fresh record: new UUID, empty members, created == modified == now.
Collection NewCollection(const std::string& name, const Clock& clock = SystemClock());

// The bound methods' work. CreateCollection returns the record even when the
// save failed (the page gets no error for it).
Collection CreateCollection(const std::string& name, const Clock& clock = SystemClock());
// "collection not found" when no collection has `id`; nothing is written then.
Status RenameCollection(const std::string& id, const std::string& name, const Clock& clock = SystemClock());
Status DeleteCollection(const std::string& id);
// Saves also when the path already was (or was not) a member.
Status AddToCollection(const std::string& id, const std::string& path, const Clock& clock = SystemClock());
Status RemoveFromCollection(const std::string& id, const std::string& path, const Clock& clock = SystemClock());

}  // namespace qb::skills
