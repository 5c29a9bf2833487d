// The checks extraction makes on the paths an archive gives it: a name
// that could climb above the extraction directory, and the target of a
// symbolic link that would lead outside it. Both work on the text alone;
// the safe path layer (extract_path.h) then keeps the walk itself from
// following links.
#include "archive/extract.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kipo {

bool climbs_above(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..")
      return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Follows the components of path from depth directories below the top of
// the extraction: true when a ".." takes it above the top. Empty and "."
// components stay where they are.
bool goes_above(std::string_view path, int depth) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "..") {
      if (--depth < 0)
        return true;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// How many directories below the top of the extraction the entry name
// stands in: the components before its last.
int directory_depth(std::string_view name) {
  while (!name.empty() && name.back() == '/')
    name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos)
    return 0;
  int depth = 0;
  std::size_t start = 0;
  while (start < slash) {
    const std::size_t end = std::min(name.find('/', start), slash);
    const std::string_view component = name.substr(start, end - start);
    if (!component.empty() && component != ".")
      ++depth;
    start = end + 1;
  }
  return depth;
}

}  // namespace

bool link_target_leaves(std::string_view name, std::string_view target) {
  if (!target.empty() && target.front() == '/')
    return true;
  return goes_above(target, directory_depth(name));
}

}  // namespace kipo
