// The disk services over Linux: the drive's Path (a block device, or an
// image file that is never extended, since a regular file would grow where
// a disk ends), its size capped by Sectors, writes to a block device with
// O_SYNC so that the write itself reports a media error, the faults of
// FaultN, and one trace line per call. Settings are read once per process.
#include "host/abs_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/aspi_settings.h"
#include "host/profile.h"

namespace kipo::host {

namespace {

constexpr std::int64_t sector_size = 512;

struct disk_fault {
  bool write = false;
  std::uint32_t sector = 0;
  int times = 0;  // 0: every attempt
  std::uint16_t code = 0;
  int used = 0;
};

struct drive_settings {
  std::string path;
  std::int64_t sectors = -1;  // -1: as large as the device or image
  bool write_protect = false;
  std::string trace;
  std::vector<disk_fault> faults;
};

std::optional<drive_settings> drives[2];

drive_settings read_drive(int drive) {
  const std::string ini = settings_file();
  const std::string section = drive == 0 ? "Drive A" : "Drive B";
  drive_settings d;
  d.path = settings_relative(
      profile_string(ini, section, "Path").value_or(drive == 0 ? "/dev/fd0" : "/dev/fd1"));
  if (const auto s = profile_string(ini, section, "Sectors"))
    if (const auto n = parse_setting_number(*s)) d.sectors = *n;
  if (const auto w = profile_string(ini, section, "WriteProtect"))
    d.write_protect = parse_setting_flag(*w, false);
  d.trace = settings_relative(profile_string(ini, section, "Trace").value_or(""));
  for (int i = 1;; ++i) {
    const auto text = profile_string(ini, section, "Fault" + std::to_string(i));
    if (!text) break;
    std::istringstream in(*text);
    std::string direction, sector, times, code;
    if (!(in >> direction >> sector >> times >> code)) continue;
    const auto s = parse_setting_number(sector), t = parse_setting_number(times),
               c = parse_setting_number(code);
    const bool write = ::strcasecmp(direction.c_str(), "write") == 0;
    if (!s || !t || !c || (!write && ::strcasecmp(direction.c_str(), "read") != 0)) continue;
    d.faults.push_back({write, static_cast<std::uint32_t>(*s), static_cast<int>(*t),
                        static_cast<std::uint16_t>(*c)});
  }
  return d;
}

drive_settings& settings_of(int drive) {
  if (!drives[drive]) drives[drive] = read_drive(drive);
  return *drives[drive];
}

void trace_call(const drive_settings& d, int drive, bool write, std::uint32_t first,
                std::uint16_t count, DiskResult r) {
  if (d.trace.empty()) return;
  if (FILE* f = std::fopen(d.trace.c_str(), "a")) {
    std::fprintf(f, "%c %s %u %u ", 'A' + drive, write ? "write" : "read", first, count);
    if (r.failed) std::fprintf(f, "fail %04x\n", r.code);
    else std::fputs("ok\n", f);
    std::fclose(f);
  }
}

// The sectors of the disk behind fd (an image: of image_bytes, known from
// the call's look at its name), capped by the setting.
std::int64_t disk_sectors(int fd, const drive_settings& d, std::int64_t image_bytes) {
  struct stat st {};
  std::int64_t bytes = image_bytes;
  if (image_bytes < 0 && ::fstat(fd, &st) == 0) {
    std::uint64_t size = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) == 0) bytes = static_cast<std::int64_t>(size);
    else bytes = st.st_size;
  }
  const std::int64_t sectors = bytes / sector_size;
  return d.sectors >= 0 && d.sectors < sectors ? d.sectors : sectors;
}

// Moves count sectors at first of the open disk; the code of a failure.
// *moved (when given) learns the bytes moved before the end or the failure.
std::optional<std::uint16_t> transfer(int fd, bool write, std::uint32_t first, std::int64_t count,
                                      char* buffer, std::int64_t* moved = nullptr) {
  std::int64_t done = 0, bytes = count * sector_size;
  const std::int64_t offset = first * sector_size;
  std::optional<std::uint16_t> failure;
  while (done < bytes && !failure) {
    const ssize_t n = write ? ::pwrite(fd, buffer + done, bytes - done, offset + done)
                            : ::pread(fd, buffer + done, bytes - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) failure = disk_end_code;  // a block device that ends early
    else if (n < 0) failure = errno == ENOSPC ? disk_end_code : disk_code_for_errno(errno, write, false);
    else done += n;
  }
  if (moved) *moved = done;
  return failure;
}

// An image file held open between calls, known by device and inode: a
// call that finds another file under the name (a changed disk) opens it
// afresh. Block devices are opened at every call, so that the kernel
// checks for a changed medium as DOS does.
struct held_image {
  int fd = -1;
  bool writable = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // Sectors read ahead, so that a run of reads costs one read of the file:
  // from first_sector on, valid while the file's times and size are those
  // seen when they were read (a disk changed in place changes them); a write
  // through the drive forgets them.
  std::vector<char> ahead;
  std::uint32_t ahead_first = 0;
  timespec ahead_mtime{}, ahead_ctime{};
  off_t ahead_size = -1;
  // The sector where the last call that succeeded ended (-1: none), and
  // what the look at the name found before it.
  std::int64_t follows = -1;
  struct stat seen {};
};
held_image held[2];

constexpr std::int64_t read_ahead_sectors = 2048;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ahead_still_valid(const held_image& h, const struct stat& st) {
  return h.ahead_size == st.st_size && same_time(h.ahead_mtime, st.st_mtim) &&
         same_time(h.ahead_ctime, st.st_ctim);
}

void let_go(held_image& h) {
  if (h.fd >= 0) ::close(h.fd);
  h = held_image{};
}

// Reads count sectors at first of the held image out of what was read
// ahead, reading ahead afresh from first when they lie outside it. The
// code of a failure, as transfer gives it. A failure beyond the sectors
// asked for leaves the sectors before it read ahead: the call that asks for
// the failing sector meets the failure itself.
std::optional<std::uint16_t> read_through_ahead(held_image& h, const struct stat& st,
                                                std::int64_t sectors, std::uint32_t first,
                                                std::int64_t count, char* buffer) {
  const std::int64_t have = static_cast<std::int64_t>(h.ahead.size()) / sector_size;
  const bool inside = ahead_still_valid(h, st) && first >= h.ahead_first &&
                      first + count <= h.ahead_first + have;
  if (!inside) {
    const std::int64_t take = std::min(std::max(count, read_ahead_sectors), sectors - first);
    h.ahead.resize(static_cast<std::size_t>(take * sector_size));
    h.ahead_size = -1;
    std::int64_t moved = 0;
    const auto failure = transfer(h.fd, false, first, take, h.ahead.data(), &moved);
    h.ahead.resize(static_cast<std::size_t>(moved / sector_size * sector_size));
    if (failure && moved / sector_size < count) {
      // The sectors before the failure are transferred, as without reading ahead.
      std::memcpy(buffer, h.ahead.data(), h.ahead.size());
      h.ahead.clear();
      return failure;
    }
    h.ahead_first = first;
    h.ahead_mtime = st.st_mtim;
    h.ahead_ctime = st.st_ctim;
    h.ahead_size = st.st_size;
  }
  std::memcpy(buffer, h.ahead.data() + (first - h.ahead_first) * sector_size,
              static_cast<std::size_t>(count * sector_size));
  return std::nullopt;
}

// A descriptor of the drive's disk for a call at first, or -1 with errno
// set; *owned when the caller closes it. For an image, *image_bytes is its
// size (else -1). Reading, the name is looked at whenever the drive starts
// anew (the archive opened again, a volume changed, a seek, a failure): a
// read that goes on where the last call ended uses the image that one used,
// as the run of blocks of one disk does. A write always looks, so that an
// image cut short meanwhile is never written beyond its end.
int disk_descriptor(int drive, const drive_settings& d, bool write, std::uint32_t first,
                    bool* owned, std::int64_t* image_bytes, struct stat& st) {
  *image_bytes = -1;
  held_image& h = held[drive];
  if (h.fd >= 0 && !write && h.follows == first) {
    st = h.seen;
    *owned = false;
    *image_bytes = st.st_size;
    return h.fd;
  }
  h.follows = -1;
  if (::stat(d.path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    // A write to a block device reports a media error itself only with
    // O_SYNC; a buffered one would report it at a later flush.
    *owned = true;
    return ::open(d.path.c_str(), write ? O_RDWR | O_SYNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
  }
  *owned = false;
  *image_bytes = st.st_size;
  h.seen = st;
  if (h.fd >= 0 && h.dev == st.st_dev && h.ino == st.st_ino && (h.writable || !write)) return h.fd;
  let_go(h);
  const int fd = ::open(d.path.c_str(), write ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  h.fd = fd;
  h.writable = write;
  h.dev = st.st_dev;
  h.ino = st.st_ino;
  h.seen = st;
  return fd;
}

// The call without faults: the disk, its size, the range, the transfer.
DiskResult plain_call(int drive, const drive_settings& d, bool write, std::uint32_t first,
                      std::uint16_t count, char* buffer) {
  if (write && d.write_protect) return {true, disk_protect_code};
  bool owned = false;
  std::int64_t image_bytes = -1;
  struct stat st {};
  const int fd = disk_descriptor(drive, d, write, first, &owned, &image_bytes, st);
  if (fd < 0) return {true, disk_code_for_errno(errno, write, true)};
  const std::int64_t sectors = disk_sectors(fd, d, image_bytes);
  const std::int64_t within = std::max<std::int64_t>(0, std::min<std::int64_t>(count, sectors - first));
  std::optional<std::uint16_t> failure;
  if (write || owned) {
    if (!owned) held[drive].ahead.clear();
    failure = transfer(fd, write, first, within, buffer);
  } else if (within > 0) {
    failure = read_through_ahead(held[drive], st, sectors, first, within, buffer);
  }
  if (owned) ::close(fd);
  if (!failure && within < count) failure = disk_end_code;
  if (!owned) held[drive].follows = failure ? -1 : std::int64_t{first} + count;
  return failure ? DiskResult{true, *failure} : DiskResult{false, 0};
}

DiskResult call(int drive, bool write, std::uint32_t first, std::uint16_t count, char* buffer) {
  drive_settings& d = settings_of(drive);
  DiskResult r{false, 0};
  disk_fault* hit = nullptr;
  for (disk_fault& f : d.faults)
    if (f.write == write && f.sector >= first && f.sector < first + count &&
        (f.times == 0 || f.used < f.times) && (!hit || f.sector < hit->sector))
      hit = &f;
  if (hit) {
    ++hit->used;
    // The sectors before the faulty one are transferred.
    const auto before = static_cast<std::uint16_t>(hit->sector - first);
    r = before ? plain_call(drive, d, write, first, before, buffer) : DiskResult{false, 0};
    if (!r.failed) r = {true, hit->code};
  } else if (count > 0) {
    r = plain_call(drive, d, write, first, count, buffer);
  }
  if (r.failed) held[drive].follows = -1;  // the next call looks at the disk again
  trace_call(d, drive, write, first, count, r);
  return r;
}

}  // namespace

std::uint16_t disk_code_for_errno(int err, bool writing, bool opening) {
  switch (err) {
    case EROFS: case EPERM: return writing ? disk_protect_code : disk_general_code;
    case EACCES: return writing && opening ? disk_protect_code : disk_general_code;
    case ENXIO: case ENOMEDIUM: return disk_not_ready_code;
    case ENOENT: case ENODEV: return disk_no_unit_code;
    case EIO: return writing ? disk_write_io_code : disk_read_io_code;
    case ENOSPC: return disk_end_code;
    default: return disk_general_code;
  }
}

DiskResult abs_disk_read(int drive, std::uint32_t first_sector, std::uint16_t count,
                         void* buffer) {
  if (drive != 0 && drive != 1) return {true, disk_no_unit_code};
  return call(drive, false, first_sector, count, static_cast<char*>(buffer));
}

DiskResult abs_disk_write(int drive, std::uint32_t first_sector, std::uint16_t count,
                          const void* buffer) {
  if (drive != 0 && drive != 1) return {true, disk_no_unit_code};
  return call(drive, true, first_sector, count, static_cast<char*>(const_cast<void*>(buffer)));
}

void abs_disk_reset() {
  drives[0].reset();
  drives[1].reset();
  let_go(held[0]);
  let_go(held[1]);
}

}  // namespace kipo::host
