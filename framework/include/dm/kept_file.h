// Files the system keeps (configuration, channel files, saved values) are
// replaced whole: the new content goes to a temporary file beside the old
// one, is synced, renamed over it, and the folder is synced. A crash at any
// point leaves either the old or the new file, never a torn one.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Writes `path` as above. The new file keeps the mode of the file it
// replaces, else gets the open security mode. A link at `path` is replaced,
// never followed. 0, or -1 with errno.
int dm_KeepFile(const char* path, const void* data, size_t n);
// As dm_KeepFile, and the new file gets the owner and group of the regular
// file it replaces: a process that cannot give them (not root, not the
// owner, or not in the group) is refused with EPERM and the file stays as
// it was.
int dm_KeepOwnedFile(const char* path, const void* data, size_t n);

namespace dm {

// Where the current content of `path` is: the temporary file when a
// KeepTogether on this thread has staged it, else `path`.
std::string kept_content_path(const std::string& path);

// Files that must change together (a binary form and its XML form): while a
// KeepTogether lives on a thread, dm_KeepFile on that thread only writes
// and syncs the temporary files; commit() renames them all. What is not
// committed is removed.
class KeepTogether {
 public:
  KeepTogether();
  ~KeepTogether();
  KeepTogether(const KeepTogether&) = delete;
  KeepTogether& operator=(const KeepTogether&) = delete;
  // 0, or -1 with errno of the first rename that failed.
  int commit();

  struct Staged {
    std::string path, temp;
  };
  std::vector<Staged> staged;

 private:
  KeepTogether* outer_;
};

}  // namespace dm
