// A driver set in memory for multi-volume archives: media named "vol:NAME",
// each of which can be made full at a chosen write call (the write failing
// with ENOSPC or coming back short), end at a chosen read call (nothing, or
// a short count, from then on) and fail its close. The volume change of the
// record buffer is tested over it without files; the name rule is
// registered by the test, never by the product.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "devices/devices.h"

namespace kipo::testing_support {

// One medium, what it is to do, and the calls made to it.
struct test_volume {
  std::string bytes;
  int full_at_write = 0;  // > 0: this write call and later ones find the medium full
  long full_count = -1;   // what they return: -1 (ENOSPC) or a short count
  int end_at_read = 0;    // > 0: this read call and later ones deliver at most ...
  long end_count = 0;     // ... this many bytes (0: the end of the data)
  bool close_fails = false;
  // The calls.
  int opens = 0;
  int closes = 0;
  int reads = 0;
  int writes = 0;
  std::int64_t position = 0;
};

inline std::map<std::string, test_volume, std::less<>> test_volumes;
inline test_volume* open_test_volume = nullptr;
inline constexpr std::string_view test_volume_prefix = "vol:";
inline constexpr int test_volume_handle = 55;

inline bool is_test_volume(std::string_view name) { return name.starts_with(test_volume_prefix); }

inline int test_volume_open(const char* name, int flags, int) {
  const std::string_view key = std::string_view(name).substr(test_volume_prefix.size());
  auto found = test_volumes.find(key);
  if (found == test_volumes.end()) {
    if (!(flags & o_creat)) {
      errno = ENOENT;
      return -1;
    }
    found = test_volumes.emplace(std::string(key), test_volume{}).first;
  }
  test_volume& v = found->second;
  if (flags & o_trunc) v.bytes.clear();
  v.position = 0;
  ++v.opens;
  open_test_volume = &v;
  return test_volume_handle;
}

inline int test_volume_creat(const char* name, int mode) {
  return test_volume_open(name, o_rdwr | o_creat | o_trunc, mode);
}

inline long test_volume_read(int, char* buffer, long count) {
  test_volume& v = *open_test_volume;
  ++v.reads;
  if (v.end_at_read && v.reads >= v.end_at_read) count = std::min(count, v.end_count);
  const auto left = static_cast<long>(v.bytes.size()) - static_cast<long>(v.position);
  const long n = std::max(0L, std::min(count, left));
  std::memcpy(buffer, v.bytes.data() + v.position, static_cast<std::size_t>(n));
  v.position += n;
  return n;
}

inline long test_volume_write(int, const char* buffer, long count) {
  test_volume& v = *open_test_volume;
  ++v.writes;
  if (v.full_at_write && v.writes >= v.full_at_write) {
    if (v.full_count < 0) {
      errno = ENOSPC;
      return -1;
    }
    count = std::min(count, v.full_count);
  }
  const auto at = static_cast<std::size_t>(v.position);
  if (v.bytes.size() < at + static_cast<std::size_t>(count))
    v.bytes.resize(at + static_cast<std::size_t>(count));
  v.bytes.replace(at, static_cast<std::size_t>(count), buffer, static_cast<std::size_t>(count));
  v.position += count;
  return count;
}

inline int test_volume_close(int) {
  test_volume& v = *open_test_volume;
  ++v.closes;
  open_test_volume = nullptr;
  if (v.close_fails) {
    errno = EIO;
    return -1;
  }
  return 0;
}

inline std::int64_t test_volume_lseek(int, std::int64_t offset, int whence) {
  test_volume& v = *open_test_volume;
  const std::int64_t base = whence == SEEK_CUR   ? v.position
                            : whence == SEEK_END ? static_cast<std::int64_t>(v.bytes.size())
                                                 : 0;
  v.position = base + offset;
  return v.position;
}

inline const DeviceTable test_volume_devices = {
    .openptr = test_volume_open,
    .creatptr = test_volume_creat,
    .readptr = test_volume_read,
    .writeptr = test_volume_write,
    .closeptr = test_volume_close,
    .setmodeptr = nullfcn,
    .lseekptr = test_volume_lseek,
};

// No volumes, and the name rule "vol:" for the set.
inline void use_test_volumes() {
  test_volumes.clear();
  open_test_volume = nullptr;
  add_name_rule(is_test_volume, &test_volume_devices);
}

// The volume NAME (without "vol:"), made empty when there is none.
inline test_volume& volume(const std::string& name) { return test_volumes[name]; }

}  // namespace kipo::testing_support
