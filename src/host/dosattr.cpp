// Reading and writing user.DOSATTRIB.
#include "host/dosattr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/xattr.h>

namespace kipo::host {

namespace {
constexpr const char* attr_name = "user.DOSATTRIB";
}

int get_dos_attributes(const char* path) {
  char value[256];
  const ssize_t n = ::getxattr(path, attr_name, value, sizeof value - 1);
  if (n < 0) {
    // No such attribute, or a file system without extended attributes: the
    // file has no DOS attributes.
    if (errno == ENODATA || errno == ENOTSUP || errno == E2BIG || errno == ERANGE)
      return 0;
    return -1;
  }
  value[n] = 0;  // whatever follows a NUL is ignored
  if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X'))
    return 0;
  return static_cast<int>(std::strtol(value + 2, nullptr, 16) & 0xff);
}

int set_dos_attributes(const char* path, int attributes) {
  char value[16];
  const int n = std::snprintf(value, sizeof value, "0x%x", attributes & 0xff);
  return ::setxattr(path, attr_name, value, static_cast<std::size_t>(n), 0);
}

}  // namespace kipo::host
