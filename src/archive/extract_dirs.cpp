// Times and modes of extracted directories, set once the archive has been
// read. Each directory is remembered with a descriptor of the directory its
// name was taken from (the name list may change the current directory
// between members), and found again from there through the safe path
// layer, not by a descriptor of its own: an archive of many directories
// would otherwise hold more descriptors than a process may have.
#include "archive/extract_dirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "archive/extract_path.h"
#include "core/port.h"
#include "dos/dosstat.h"

namespace kipo {

namespace {

using shared_fd = std::shared_ptr<const unique_fd>;

struct pending_directory {
  shared_fd base;  // the current directory when the member came
  std::string name;
  int depth;  // components below base
  directory_status status;
};

std::vector<pending_directory> pending;
shared_fd current_base;  // the descriptor of the current directory, while it stays the same
struct stat current_base_status {};

// How far below the directory it is taken from a name reaches; ".." goes
// one up, as -P lets it.
int depth_of(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, end - start);
    if (component == "..")
      --depth;
    else if (!component.empty() && component != ".")
      ++depth;
    start = end + 1;
  }
  return depth;
}

// The current directory as a descriptor, one for all the directories
// remembered while it stays the same. Null, with errno, when it cannot be
// opened.
shared_fd base_here() {
  struct stat here {};
  if (current_base && ::stat(".", &here) == 0 && same_file(here, current_base_status))
    return current_base;
  // O_PATH needs no permission on the directory, only that we are in it.
  auto fd = std::make_shared<const unique_fd>(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd->valid() || ::fstat(fd->get(), &current_base_status) != 0)
    return nullptr;
  current_base = fd;
  return current_base;
}

void report_times_failure(const std::string& name) {
  msg_perror("couldn't change access and modification times of %s", name.c_str());
}

// Sets one directory's status; the current directory is its base.
void apply_one(const pending_directory& dir) {
  const path_place at = locate_directory(dir.name);
  if (!at.ok()) {
    if (!at.link.empty()) {
      msg("%s: %s is a symbolic link; the directory's time and mode are not set",
          dir.name.c_str(), at.link.c_str());
      return;
    }
    errno = at.error;
    report_times_failure(dir.name);
    return;
  }
  const directory_status& status = dir.status;
  if (status.set_mode && set_mode_at(at, status.mode) < 0)
    msg_perror("cannot change mode of file %s to %ld", dir.name.c_str(),
               static_cast<long>(status.mode));
  if (status.set_times && set_times_at(at, status.times) < 0)
    report_times_failure(dir.name);
}

}  // namespace

void defer_directory_status(const std::string& name, const directory_status& status) {
  if (!status.set_mode && !status.set_times)
    return;
  shared_fd base = base_here();
  if (!base) {
    report_times_failure(name);
    return;
  }
  pending.push_back({std::move(base), name, depth_of(name), status});
}

void rename_directory_statuses(const std::string& from, const std::string& to) {
  if (pending.empty())
    return;
  const shared_fd base = base_here();
  for (pending_directory& dir : pending) {
    if (dir.base != base || !dir.name.starts_with(from))
      continue;
    if (dir.name.size() != from.size() && dir.name[from.size()] != '/')
      continue;
    dir.name = to + dir.name.substr(from.size());
    dir.depth = depth_of(dir.name);
  }
}

void apply_directory_statuses() {
  if (pending.empty())
    return;
  const unique_fd back(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Stable: of two members naming one directory, the later is set last.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const pending_directory& a, const pending_directory& b) {
                     return a.depth > b.depth;
                   });
  for (const pending_directory& dir : pending) {
    if (::fchdir(dir.base->get()) != 0) {
      report_times_failure(dir.name);
      continue;
    }
    apply_one(dir);
  }
  if (back.valid() && ::fchdir(back.get()) != 0)
    msg_perror("cannot return to the directory of the extraction");
  forget_directory_statuses();
}

void forget_directory_statuses() {
  pending.clear();
  current_base.reset();
  current_base_status = {};
}

}  // namespace kipo
