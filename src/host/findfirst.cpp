// The stand-in for the DOS find-first / find-next search over "*.*".
#include "host/findfirst.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "host/dosattr.h"

namespace kipo::host {

namespace {

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether DOS would report the entry: a directory or an ordinary file
// without the hidden or system attribute.
bool dos_would_report(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return false;
  const int attributes = get_dos_attributes(path.c_str());
  return attributes < 0 || (attributes & (dos_attr_hidden | dos_attr_system)) == 0;
}

}  // namespace

std::vector<std::string> find_all_entries(const std::string& directory) {
  std::vector<std::string> names;
  if (!directory.empty() && directory.back() == ':')
    return names;
  std::unique_ptr<DIR, dir_closer> dir(::opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir)
    return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    // "." and ".." would let ".*" name the directory itself and its parent.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    if (dos_would_report(directory + entry->d_name))
      names.emplace_back(entry->d_name);
  }
  return names;
}

}  // namespace kipo::host
