// Directory streams over a snapshot of the directory. DOS keeps a single
// search state per program, so a directory is read in one pass when it is
// opened; the same snapshot here keeps a recursive walk independent of the
// entries that it adds or removes itself (an archive written into the tree
// being archived, files removed after they were archived).
#include "dos/msd_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace kipo {

namespace {

struct host_dir_closer {
  void operator()(::DIR* dir) const { ::closedir(dir); }
};

// Every name of the open directory: true, or false with errno when a read
// fails part way (a cut listing would silently lose files).
bool read_all_names(::DIR* dir, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry)
      return errno == 0;
    names.emplace_back(entry->d_name);
  }
}

}  // namespace

std::unique_ptr<DIR> opendir(const char* path) {
  const char* where = *path ? path : ".";
  struct stat st {};
  if (::stat(where, &st) != 0 || !S_ISDIR(st.st_mode))
    return nullptr;
  const std::unique_ptr<::DIR, host_dir_closer> host_dir(::opendir(where));
  if (!host_dir)
    return nullptr;
  auto stream = std::make_unique<DIR>();
  if (!read_all_names(host_dir.get(), stream->contents))
    return nullptr;
  return stream;
}

const dir_entry* readdir(DIR& stream) {
  if (stream.current >= stream.contents.size())
    return nullptr;
  dir_entry& entry = stream.entry;
  entry.d_name = stream.contents[stream.current++];
  entry.d_namlen = entry.d_name.size();
  entry.d_reclen = entry.d_namlen;
  entry.d_ino = 0;
  return &entry;
}

void closedir(std::unique_ptr<DIR> stream) { stream.reset(); }

}  // namespace kipo
