// The restore step of incremental dumps. The data of a directory member of
// an incremental archive name everything its directory held when it was
// dumped; whatever the directory holds now beyond them had been removed
// before the dump, and is deleted here. The names to delete come from the
// directory itself, never from the archive, so the text cannot reach
// outside it. The directory is found through the safe path layer and every
// deletion is made relative to its descriptor: a symbolic link in place of
// the directory, or on the way to it, deletes nothing, and a link inside it
// is removed itself, never what it names. The archive being read is never
// deleted, and a contents text is held only up to 16 MiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/buffer.h"
#include "archive/extract_path.h"
#include "archive/header.h"
#include "archive/orv.h"
#include "archive/tar_header.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

// The names of one directory; a member claiming more is not held whole.
constexpr std::int64_t most_contents_bytes = std::int64_t{16} << 20;

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// The names a 'D' member's data keeps, the flag characters left out. The
// data may end without its final empty entry.
std::unordered_set<std::string_view> archived_names(std::string_view data) {
  std::unordered_set<std::string_view> names;
  while (!data.empty() && data.front() != '\0') {
    const std::size_t end = std::min(data.find('\0'), data.size());
    names.insert(data.substr(1, end - 1));
    data.remove_prefix(std::min(end + 1, data.size()));
  }
  return names;
}

// The directory of the member in hand, as extraction names it.
std::string restore_directory(std::size_t skip) {
  std::string dir = current_file_name.substr(std::min(skip, current_file_name.size()));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? std::string(".") : dir;
}

// Deletes the entry leaf of the open directory dir, with everything below
// it when it is a directory; shown is its path in messages. Nothing is
// followed: a symbolic link is removed itself. 0, or 1 at the first failure.
int delete_entry(int dir, const std::string& leaf, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  if (is_the_archive(st)) {
    msg("%s: is the archive being read; not deleted", shown.c_str());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, leaf.c_str(), 0) == 0 ? 0 : 1;
  const unique_fd inner = open_subdirectory(dir, leaf);
  std::vector<std::string> names;
  if (!inner.valid() || !list_directory(inner.get(), names)) return 1;
  const std::string prefix = shown.empty() || shown.back() == '/' ? shown : shown + '/';
  for (const std::string& name : names)
    if (delete_entry(inner.get(), name, prefix + name)) return 1;
  return ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : 1;
}

// Deletes the entry name of the open directory dir (dir_name in messages),
// which the dump says was gone. A failure counts in errors.
void delete_removed(int dir, const std::string& dir_name, const std::string& name) {
  const std::unique_ptr<char, free_deleter> path(new_name(dir_name.c_str(), name.c_str()));
  if (f_confirm && !confirm("delete", path.get())) return;
  if (f_verbose) std::fprintf(msg_file, "%s: deleting %s\n", tar, quote_name(path.get()).c_str());
  if (delete_entry(dir, name, path.get())) {
    msg("%s: Error while deleting %s\n", tar, path.get());
    ++errors;
  }
}

// The contents text of the member in hand, of size bytes, or nothing after
// a message (counted) when it is too large or no memory is left; the data
// are then passed over. When the archive ends first, the run ends after the
// message: a text cut short would have the names it lost deleted.
std::optional<std::string> read_contents(std::int64_t size) {
  std::optional<std::string> data;
  if (size > most_contents_bytes) {
    msg("%s: directory contents of %lld bytes are more than 16 MiB; not used",
        current_file_name.c_str(), static_cast<long long>(size));
  } else {
    try {
      data.emplace().reserve(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      data.reset();
      msg("Can't allocate %lld bytes for restore", static_cast<long long>(size));
    }
  }
  if (!data) {
    skip_file(size);
    ++errors;
    return data;
  }
  if (!read_member_text(size, *data, static_cast<std::size_t>(size), "Unexpected EOF in archive\n"))
    FakeExit(ex_badarch);
  return data;
}

}  // namespace

void orv_restore(std::size_t skip) {
  // A plain directory member has no data, whatever its size says.
  const std::int64_t size = head->header.typeflag == lf_dir ? 0 : hstat.st_size;
  const std::string dir = restore_directory(skip);
  const path_place at = locate_directory(dir);
  std::vector<std::string> present;
  if (!at.ok() || !list_directory(at.dir.get(), present)) {
    if (!at.link.empty()) {
      msg("%s: %s is a symbolic link; nothing deleted", dir.c_str(), at.link.c_str());
      ++errors;
    }
    skip_file(size);
    return;
  }
  // Without a contents text nothing says what the dump left out.
  if (size <= 0) return;
  const std::optional<std::string> data = read_contents(size);
  if (!data) return;
  const auto kept = archived_names(*data);
  for (const std::string& name : present)
    if (!kept.count(name)) delete_removed(at.dir.get(), dir, name);
}

int recursively_delete(const char* path) {
  const path_place at = locate(path);
  if (!at.ok()) return 1;
  return delete_entry(at.dir.get(), at.leaf, path);
}

}  // namespace kipo
