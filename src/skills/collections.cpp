/*
 * Turns collection records into JSON and back, and carries out edits to the stored list. Rename,
 * delete, add and remove hand a small function to EditCollection, which locks the store, loads the
 * list, finds the record by id, applies the function and saves the list. CreateCollection takes
 * the same path but appends a record instead of looking one up. The list is not cached between
 * calls, so the JSON file is the shared state and the store lock guards each edit from load to
 * save.
 */
#include "skills/collections.h"

#include <algorithm>
#include <mutex>

#include "core/state_file.h"
#include "core/uuid.h"

namespace qb::skills {

namespace {

// Keeps the strings of an array in order and drops other elements: ["a", 3, "b"] gives "a" and
// "b". A value that is not an array gives an empty list.
std::vector<std::string> StringList(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const Json& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A mutation of one collection found by id, under the store lock.
template <class F>
Status EditCollection(const std::string& id, F&& edit) {
  // The lock is taken before the load; otherwise two edits could start from the same list and the
  // later save would undo the earlier one.
  std::lock_guard lock(StoreLock(CollectionsFilePath()));
  std::vector<Collection> list = LoadCollections();
  auto it = std::find_if(list.begin(), list.end(), [&](const Collection& c) { return c.id == id; });
  if (it == list.end()) return Fail("collection not found");
  edit(list, it);
  return SaveCollections(list);
}

}  // namespace

// A path that is already a member leaves `modified` as it was. Paths are compared as plain text,
// so "a/b.md" and "a/./b.md" count as two members.
bool Collection::AddPath(const std::string& path, int64_t now) {
  if (std::find(skill_paths.begin(), skill_paths.end(), path) != skill_paths.end()) return false;
  skill_paths.push_back(path);
  modified = now;
  return true;
}

bool Collection::RemovePath(const std::string& path, int64_t now) {
  auto it = std::find(skill_paths.begin(), skill_paths.end(), path);
  if (it == skill_paths.end()) return false;
  skill_paths.erase(it);
  modified = now;
  return true;
}

Json ToJson(const Collection& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["skillPaths"] = Json::array();
  for (const auto& p : c.skill_paths) j["skillPaths"].push_back(p);
  j["created"] = c.created;
  j["modified"] = c.modified;
  return j;
}

Json ToJson(const std::vector<Collection>& list) {
  Json a = Json::array();
  for (const auto& c : list) a.push_back(ToJson(c));
  return a;
}

std::string CollectionsFilePath() { return StatePath("collections.json"); }

std::vector<Collection> LoadCollections() {
  std::vector<Collection> out;
  auto j = ReadStateJson(CollectionsFilePath());
  if (!j || !j->is_object()) return out;
  auto it = j->find("collections");
  if (it == j->end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    Collection c;
    c.id = JsonString(e, "id");
    c.name = JsonString(e, "name");
    if (auto p = e.find("skillPaths"); p != e.end()) c.skill_paths = StringList(*p);
    c.created = JsonInt(e, "created");
    c.modified = JsonInt(e, "modified");
    out.push_back(std::move(c));
  }
  return out;
}

// Takes no lock itself and replaces the whole stored list, so a caller that edits must hold the
// store lock from its load onwards.
Status SaveCollections(const std::vector<Collection>& list) {
  Json store = Json::object();
  store["collections"] = ToJson(list);
  return WriteStateJson(CollectionsFilePath(), store, 0644);
}

Collection NewCollection(const std::string& name, const Clock& clock) {
  Collection c;
  c.id = NewUuid();
  c.name = name;
  c.created = c.modified = clock.NowUnix();
  return c;
}

Collection CreateCollection(const std::string& name, const Clock& clock) {
  std::lock_guard lock(StoreLock(CollectionsFilePath()));
  std::vector<Collection> list = LoadCollections();
  Collection c = NewCollection(name, clock);
  list.push_back(c);
  (void)SaveCollections(list);  // the page gets the record either way
  return c;
}

Status RenameCollection(const std::string& id, const std::string& name, const Clock& clock) {
  return EditCollection(id, [&](auto&, auto it) {
    it->name = name;
    it->modified = clock.NowUnix();
  });
}

Status DeleteCollection(const std::string& id) {
  return EditCollection(id, [](auto& list, auto it) { list.erase(it); });
}

Status AddToCollection(const std::string& id, const std::string& path, const Clock& clock) {
  return EditCollection(id, [&](auto&, auto it) { it->AddPath(path, clock.NowUnix()); });
}

Status RemoveFromCollection(const std::string& id, const std::string& path, const Clock& clock) {
  return EditCollection(id, [&](auto&, auto it) { it->RemovePath(path, clock.NowUnix()); });
}

}  // namespace qb::skills
