// The one way a user's file or a state file is written. A crash leaves the
// old bytes or the new bytes, never less: the text goes to a temporary file
// beside the real target (".NAME.tmp-XXXXXXXX"), is synced, renamed over the
// target, and the directory is synced. A symbolic link at the path stays a
// link and its target gets the bytes (dotfiles repositories link their files
// into place).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qb {

enum class ModeRule {
  kKeep,   // an existing target keeps its mode (and owner where we may); new files get the given mode
  kExact,  // the file ends up with exactly the given mode (a store holding a secret)
};

// The file a write of `path` lands in: `path` with its symbolic links (of the
// last element, hop by hop) followed. A dangling link gives its target.
Result<std::string> ResolveWriteTarget(const std::string& path);

// Replaces the content of `path` (through its links). Refuses a target that
// exists and is not a regular file. Callers doing read-modify-write hold
// UserFileLock(path) around both.
// `written`, when given, receives the new file's status (its version's
// size and time).
Status WriteUserFile(const std::string& path, std::string_view data, mode_t mode = 0644,
                     ModeRule rule = ModeRule::kKeep, struct stat* written = nullptr);

// WriteUserFile for text from a peer or a server: a link at `path` is
// followed only when what it leads to lies under `root` (both resolved);
// otherwise "link leads outside ROOT: PATH".
Status WriteUserFileWithin(const std::string& root, const std::string& path, std::string_view data,
                           mode_t mode = 0644);

// A write split in two so that many files can be made durable at once:
// StageUserFileWithin checks and writes the temporary file like
// WriteUserFileWithin but does not sync it; CommitStagedWrites syncs a batch
// (one syncfs() of the file system for several, fsync for a lone one or where
// syncfs fails), renames each over its target and syncs each directory once.
// Until the rename the target keeps its old bytes; a staged write that is not
// committed is discarded with DiscardStagedWrite (a killed run leaves a temp
// file that the next write into the directory sweeps).
struct StagedWrite {
  std::string path;    // as asked
  std::string target;  // through its links
  std::string temp;
};
Result<StagedWrite> StageUserFileWithin(const std::string& root, const std::string& path, std::string_view data,
                                        mode_t mode = 0644);
// The steps of a commit, for tests that make one fail.
enum class CommitStep { kSync, kRename };
// Returns a status per staged write, in order; a failed one has its temp
// file removed and its target untouched. `fail_at`, for tests, is asked
// before each step (index into `writes`, or writes.size() for the batch-wide
// sync) and fails it with "injected" when it returns true.
std::vector<Status> CommitStagedWrites(const std::vector<StagedWrite>& writes,
                                       const std::function<bool(CommitStep, size_t)>& fail_at = nullptr);
void DiscardStagedWrite(const StagedWrite& w);

// Creates `path` with `data` only if no entry of that name exists, a link
// (even a dangling one) included: the complete file appears at once or not at
// all. Fails with "file already exists: PATH" (and sets *existed) when taken.
Status CreateUserFile(const std::string& path, std::string_view data, mode_t mode = 0644,
                      bool* existed = nullptr);

// One lock per written file (keyed by its resolved target), so that a
// metadata edit, a save and a duplicate of one file run one after another.
std::mutex& UserFileLock(const std::string& path);

// Whether `name` is one of our temporary names (".NAME.tmp-" + 8 hex digits).
bool IsTempFileName(std::string_view name);

// Removes our temporary files in `dir` (not below) whose last change is older
// than `max_age`: what a killed write left. Returns how many went.
int RemoveStaleTempFiles(const std::string& dir, std::chrono::seconds max_age = std::chrono::seconds(60));

}  // namespace qb
