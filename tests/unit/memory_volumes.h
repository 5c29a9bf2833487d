// A driver set in memory without bulk capability, as a tape's will be: the
// record buffer must move every block through it one call at a time. Its
// archives are named "mem:NAME", each its own medium, so that a test (a
// multi-volume one among them) can open any of them by name; the name rule
// is registered by the test, never by the product. The media live in memory
// shared with forked children, so that whole commands can run in a child
// process against them and the parent still sees the bytes and the calls.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "devices/devices.h"

namespace kipo::testing_support {

// One medium and the calls made to it.
struct memory_volume {
  static constexpr std::size_t capacity = 4 << 20;
  static constexpr std::size_t most_calls = 4096;
  char name[64];
  std::int64_t size;
  std::int64_t position;
  int opens;
  int closes;
  int reads;                    // read calls so far
  int writes;                   // write calls so far
  long read_sizes[most_calls];  // count asked by each read call
  long write_sizes[most_calls];
  char bytes[capacity];
};

// Every volume, in memory that forked children share.
struct memory_volumes {
  static constexpr int most_volumes = 4;
  memory_volume volumes[most_volumes];
  int open_volume;  // the one open, or -1
};

inline memory_volumes* shared_volumes = nullptr;

inline constexpr std::string_view volume_prefix = "mem:";
inline constexpr int volume_handle = 77;

inline bool is_volume_name(std::string_view name) { return name.starts_with(volume_prefix); }

// The volume named name, made empty when create is set; null when there is
// none and none is to be made.
inline memory_volume* find_volume(std::string_view name, bool create) {
  name.remove_prefix(volume_prefix.size());
  memory_volume* free_one = nullptr;
  for (memory_volume& v : shared_volumes->volumes) {
    if (v.name[0] != '\0' && name == v.name) return &v;
    if (v.name[0] == '\0' && !free_one) free_one = &v;
  }
  if (!create || !free_one || name.size() >= sizeof free_one->name) return nullptr;
  std::memcpy(free_one->name, name.data(), name.size());
  free_one->name[name.size()] = '\0';
  return free_one;
}

inline memory_volume& open_one() { return shared_volumes->volumes[shared_volumes->open_volume]; }

inline int volume_open(const char* name, int flags, int) {
  memory_volume* const v = find_volume(name, (flags & o_creat) != 0);
  if (!v) {
    errno = ENOENT;
    return -1;
  }
  if (flags & o_trunc) v->size = 0;
  v->position = 0;
  ++v->opens;
  shared_volumes->open_volume = static_cast<int>(v - shared_volumes->volumes);
  return volume_handle;
}

inline int volume_creat(const char* name, int mode) {
  return volume_open(name, o_rdwr | o_creat | o_trunc, mode);
}

inline long volume_read(int, char* buffer, long count) {
  memory_volume& v = open_one();
  if (static_cast<std::size_t>(v.reads) < memory_volume::most_calls) v.read_sizes[v.reads] = count;
  ++v.reads;
  const long n = static_cast<long>(std::clamp<std::int64_t>(v.size - v.position, 0, count));
  std::memcpy(buffer, v.bytes + v.position, static_cast<std::size_t>(n));
  v.position += n;
  return n;
}

inline long volume_write(int, const char* buffer, long count) {
  memory_volume& v = open_one();
  if (static_cast<std::size_t>(v.writes) < memory_volume::most_calls)
    v.write_sizes[v.writes] = count;
  ++v.writes;
  if (v.position + count > static_cast<std::int64_t>(memory_volume::capacity)) {
    errno = ENOSPC;
    return -1;
  }
  std::memcpy(v.bytes + v.position, buffer, static_cast<std::size_t>(count));
  v.position += count;
  // Nothing written cuts the medium, as it cuts a host file.
  v.size = count == 0 ? v.position : std::max(v.size, v.position);
  return count;
}

inline int volume_close(int) {
  ++open_one().closes;
  shared_volumes->open_volume = -1;
  return 0;
}

inline std::int64_t volume_lseek(int, std::int64_t offset, int whence) {
  memory_volume& v = open_one();
  const std::int64_t base = whence == SEEK_CUR ? v.position : whence == SEEK_END ? v.size : 0;
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  v.position = base + offset;
  return v.position;
}

// No bulk capability: one block per call.
inline const DeviceTable volume_devices = {
    .openptr = volume_open,
    .creatptr = volume_creat,
    .readptr = volume_read,
    .writeptr = volume_write,
    .closeptr = volume_close,
    .setmodeptr = nullfcn,
    .lseekptr = volume_lseek,
};

// Empties every volume (mapping the shared memory at the first call) and
// registers the name rule "mem:" for the volume set.
inline void use_memory_volumes() {
  if (!shared_volumes) {
    void* const map = ::mmap(nullptr, sizeof(memory_volumes), PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared_volumes = map == MAP_FAILED ? nullptr : static_cast<memory_volumes*>(map);
  }
  if (!shared_volumes) return;
  for (memory_volume& v : shared_volumes->volumes) {
    v.name[0] = '\0';
    v.size = v.position = 0;
    v.opens = v.closes = v.reads = v.writes = 0;
  }
  shared_volumes->open_volume = -1;
  add_name_rule(is_volume_name, &volume_devices);
}

// The bytes of volume name ("mem:..."), or empty.
inline std::string volume_bytes(std::string_view name) {
  const memory_volume* const v = find_volume(name, false);
  return v ? std::string(v->bytes, static_cast<std::size_t>(v->size)) : std::string();
}

}  // namespace kipo::testing_support
