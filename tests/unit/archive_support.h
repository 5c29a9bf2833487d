// Test support for the record buffer, header and listing tests: a fresh
// directory per test, the reset of every module's state, and an
// in-memory driver set for the device table whose reads and writes can be
// made short, fail or find the medium full at a chosen call.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/list.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/devices.h"
#include "host/msgqueue.h"
#include "windows/reset.h"

namespace kipo::testing_support {

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kipo-unit-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The in-memory medium behind the test driver set.
struct memory_device {
  std::string medium;  // the bytes on the medium
  std::int64_t position = 0;
  long read_limit = 0;           // > 0: no read delivers more than this
  std::vector<int> read_errors;  // read calls (from 1) that fail with read_errno
  int read_errno = EIO;
  int full_at_write = 0;  // this write call and later ones find the medium full
  long full_count = -1;   // what they return: -1 (ENOSPC) or a short count
  bool seek_fails = false;
  int reads = 0;  // calls so far
  int writes = 0;
  std::vector<long> write_sizes;  // count of each write call
  int closes = 0;
};

inline memory_device* current_device = nullptr;
constexpr int memory_handle = 42;

inline int memory_open(const char*, int, int) { return memory_handle; }
inline int memory_creat(const char*, int) { return memory_handle; }

inline long memory_read(int handle, char* buffer, long count) {
  memory_device& d = *current_device;
  EXPECT_EQ(handle, memory_handle);
  ++d.reads;
  for (const int failing : d.read_errors)
    if (failing == d.reads) {
      errno = d.read_errno;
      return -1;
    }
  long n =
      std::min<long>(count, static_cast<long>(d.medium.size()) - static_cast<long>(d.position));
  if (d.read_limit > 0) n = std::min(n, d.read_limit);
  if (n <= 0) return 0;
  std::memcpy(buffer, d.medium.data() + d.position, static_cast<std::size_t>(n));
  d.position += n;
  return n;
}

inline long memory_write(int handle, const char* buffer, long count) {
  memory_device& d = *current_device;
  EXPECT_EQ(handle, memory_handle);
  ++d.writes;
  d.write_sizes.push_back(count);
  if (d.full_at_write && d.writes >= d.full_at_write) {
    if (d.full_count < 0) {
      errno = ENOSPC;
      return -1;
    }
    count = d.full_count;
  }
  if (d.medium.size() < static_cast<std::size_t>(d.position + count))
    d.medium.resize(static_cast<std::size_t>(d.position + count));
  d.medium.replace(static_cast<std::size_t>(d.position), static_cast<std::size_t>(count), buffer,
                   static_cast<std::size_t>(count));
  d.position += count;
  if (count == 0)
    d.medium.resize(static_cast<std::size_t>(d.position));  // nothing written cuts the medium
  return count;
}

inline int memory_close(int) {
  ++current_device->closes;
  return 0;
}

inline std::int64_t memory_lseek(int, std::int64_t offset, int whence) {
  memory_device& d = *current_device;
  if (d.seek_fails) {
    errno = ESPIPE;
    return -1;
  }
  const std::int64_t base = whence == SEEK_CUR   ? d.position
                            : whence == SEEK_END ? static_cast<std::int64_t>(d.medium.size())
                                                 : 0;
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  d.position = base + offset;
  return d.position;
}

inline const DeviceTable memory_devices = {
    .openptr = memory_open,
    .creatptr = memory_creat,
    .readptr = memory_read,
    .writeptr = memory_write,
    .closeptr = memory_close,
    .setmodeptr = nullfcn,
    .lseekptr = memory_lseek,
};

// Every module's state back to the start, with "kipo" as the program name
// of the messages.
inline void reset_archive_state() {
  reset_program_for_tests();
  tar = "kipo";
}

inline void set_blocking(int records) {
  blocking = records;
  blocksize = records * 512;
}

inline void set_archive_name(const std::string& name) {
  static std::vector<std::string> names;  // kept alive for ar_files
  names.push_back(name);
  ar_files.assign(1, names.back().c_str());
  n_ar_files = 1;
  cur_ar_file = 0;
}

// Opens the archive through open_archive on a host file holding the first
// block of the medium, then hands the archive to the memory device, which
// goes on after that block. Writing modes start on an empty host file.
inline void open_on_memory(memory_device& device, int mode, const TempDir& dir) {
  const std::string path = dir.file("first-block");
  write_file(path, mode == ar_mode_write
                       ? std::string()
                       : device.medium.substr(0, static_cast<std::size_t>(blocksize)));
  set_archive_name(path);
  open_archive(mode);
  rmtclose(archive);
  current_device = &device;
  device.position =
      mode == ar_mode_write
          ? 0
          : std::min<std::int64_t>(blocksize, static_cast<std::int64_t>(device.medium.size()));
  device_table = memory_devices;
  archive = memory_handle;
}

// A medium of count records, record i filled with the byte ('A' + i % 26)
// and its number in its first bytes, so that any misplaced record shows.
inline std::string numbered_records(int count) {
  std::string bytes(static_cast<std::size_t>(count) * 512, '\0');
  for (int i = 0; i < count; ++i) {
    char* rec = bytes.data() + static_cast<std::size_t>(i) * 512;
    std::memset(rec, 'A' + i % 26, 512);
    std::snprintf(rec, 16, "#%d#", i);
  }
  return bytes;
}

// The number a record of numbered_records carries, or -1.
inline int record_number_of(const record* rec) {
  int n = -1;
  return std::sscanf(rec->charptr, "#%d#", &n) == 1 ? n : -1;
}

}  // namespace kipo::testing_support
