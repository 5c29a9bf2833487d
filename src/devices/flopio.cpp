// The floppy driver: the archive is the run of sectors of the disk from
// sector 0 on. Aligned transfers, which are all that the record buffer
// makes, go to the disk in one call per block straight from or into the
// caller's buffer; only an unaligned start or end uses the one-sector
// buffer, and a write there reads the sector first. Every disk step is
// tried three times. The end of the disk ("sector not found" from both DOS
// and the BIOS) is silent and looks like a full medium.
#include "devices/flopio.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/port.h"
#include "devices/devices.h"
#include "host/abs_disk.h"
#include "windows/kipo.h"

namespace kipo {

std::int64_t dio_pos = 0;
std::uint32_t dio_sector = 0;

namespace {

constexpr long sector_bytes = 512;
constexpr int first_floppy_handle = 129;  // 'a' + 32

unsigned char dio_buf[sector_bytes];

constexpr const char* dos_texts[16] = {
    "write-protect error", "unknown unit",          "drive not ready",
    "unknown command",     "data error (bad CRC)",  "bad request structure length",
    "seek error",          "unknown media type",    "sector not found",
    "printer out of paper", "write fault",          "read fault",
    "general failure",     " ",                     " ",
    "invalid disk change (DOS 3.x)",
};

// The drive of a handle; any other than A or B ends the run.
int drive_of(int handle) {
  const int drive = handle - first_floppy_handle;
  if (drive != 0 && drive != 1) {
    std::fflush(msg_file);
    std::fprintf(stderr, "dio: dio to drive %1c: not supported\n", 'a' + drive);
    FakeExit(ex_usage);
  }
  return drive;
}

bool end_of_disk(std::uint16_t code) { return (code >> 8) == 4 && (code & 0x0F) == 8; }

enum class disk_op { read, write };

// One disk step of count sectors at sector, tried three times. After the
// third failure it is reported, unless it is the end of the disk; a failed
// write leaves errno ENOSPC.
bool disk_step(disk_op op, int drive, std::uint32_t sector, std::uint16_t count, void* buffer) {
  dio_sector = sector;
  host::DiskResult r{false, 0};
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = op == disk_op::read ? host::abs_disk_read(drive, sector, count, buffer)
                            : host::abs_disk_write(drive, sector, count, buffer);
    if (!r.failed) return true;
  }
  if (!end_of_disk(r.code)) {
    std::fflush(msg_file);
    std::fprintf(stderr, "dio: sector %d: %s error 0x%x\ndio: dos: %s: bios: %s\n",
                 static_cast<int>(dio_sector), op == disk_op::read ? "read" : "write", r.code,
                 dio_dos_text(r.code), dio_bios_text(r.code));
  }
  // A failed read that is not the end of the disk is a read error: the
  // record buffer then reports it, where 0 bytes would end the archive
  // quietly with the rest of it unread.
  errno = op == disk_op::write ? ENOSPC : end_of_disk(r.code) ? 0 : EIO;
  return false;
}

std::uint32_t sector_at(std::int64_t pos) { return static_cast<std::uint32_t>(pos / sector_bytes); }

}  // namespace

const char* dio_dos_text(std::uint16_t code) { return dos_texts[code & 0x0F]; }

const char* dio_bios_text(std::uint16_t code) {
  switch (code >> 8) {
    case 0x00: return "general error";
    case 0x02: return "bad address mark";
    case 0x03: return "write-protect error";
    case 0x04: return "sector not found";
    case 0x08: return "DMA failure";
    case 0x10: return "data error (bad CRC)";
    case 0x20: return "controller failed";
    case 0x40: return "seek error";
    case 0x80: return "disk time out";
    default: return "";
  }
}

int dio_open_check(const char* name) {
  if (::strcasecmp(name, "a:dio") == 0 || ::strcasecmp(name, "b:dio") == 0) return name[0] + 32;
  return -1;
}

int dio_open3(const char* name, int, int) {
  const int handle = dio_open_check(name);
  if (handle >= 0) dio_pos = 0;
  return handle;
}

int dio_open2(const char* name, int mode) { return dio_open3(name, 0, mode); }

long dio_write(int handle, const char* buffer, long count) {
  const int drive = drive_of(handle);
  const long asked = count;
  const long offset = static_cast<long>(dio_pos % sector_bytes);
  if (offset != 0 && count > 0) {
    const long piece = std::min(sector_bytes - offset, count);
    const std::uint32_t sector = sector_at(dio_pos);
    if (!disk_step(disk_op::read, drive, sector, 1, dio_buf)) {
      errno = ENOSPC;
      return -1;
    }
    std::memcpy(dio_buf + offset, buffer, static_cast<std::size_t>(piece));
    if (!disk_step(disk_op::write, drive, sector, 1, dio_buf)) return -1;
    dio_pos += piece;
    buffer += piece;
    count -= piece;
  }
  const auto whole = static_cast<std::uint16_t>(count / sector_bytes);
  if (whole > 0) {
    if (!disk_step(disk_op::write, drive, sector_at(dio_pos), whole, const_cast<char*>(buffer)))
      return -1;
    dio_pos += whole * sector_bytes;
    buffer += whole * sector_bytes;
    count -= whole * sector_bytes;
  }
  if (count > 0) {
    const std::uint32_t sector = sector_at(dio_pos);
    if (!disk_step(disk_op::read, drive, sector, 1, dio_buf)) {
      errno = ENOSPC;
      return -1;
    }
    std::memcpy(dio_buf, buffer, static_cast<std::size_t>(count));
    if (!disk_step(disk_op::write, drive, sector, 1, dio_buf)) return -1;
    dio_pos += count;
  }
  return asked;
}

long dio_read(int handle, char* buffer, long count) {
  const int drive = drive_of(handle);
  const long asked = count;
  // A failed step ends the call: 0 at the end of the disk, else -1 (EIO).
  const auto failed = [] { return errno == EIO ? -1L : 0L; };
  const long offset = static_cast<long>(dio_pos % sector_bytes);
  if (offset != 0 && count > 0) {
    const long piece = std::min(sector_bytes - offset, count);
    if (!disk_step(disk_op::read, drive, sector_at(dio_pos), 1, dio_buf)) return failed();
    std::memcpy(buffer, dio_buf + offset, static_cast<std::size_t>(piece));
    dio_pos += piece;
    buffer += piece;
    count -= piece;
  }
  const auto whole = static_cast<std::uint16_t>(count / sector_bytes);
  if (whole > 0) {
    if (!disk_step(disk_op::read, drive, sector_at(dio_pos), whole, buffer)) return failed();
    dio_pos += whole * sector_bytes;
    buffer += whole * sector_bytes;
    count -= whole * sector_bytes;
  }
  if (count > 0) {
    if (!disk_step(disk_op::read, drive, sector_at(dio_pos), 1, dio_buf)) return failed();
    std::memcpy(buffer, dio_buf, static_cast<std::size_t>(count));
    dio_pos += count;
  }
  return asked;
}

int dio_close(int) { return 0; }

std::int64_t dio_lseek(int handle, std::int64_t offset, int whence) {
  if (handle <= 128) {
    errno = EBADF;
    return -1;
  }
  if (whence != 0 && whence != 1) {
    errno = EINVAL;
    std::fflush(msg_file);
    std::fprintf(stderr, "dio: origin %d not supported\n", whence);
    return -1;
  }
  const std::int64_t target = whence == 0 ? offset : dio_pos + offset;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  return dio_pos = target;
}

void flopio_reset_for_tests() {
  dio_pos = 0;
  dio_sector = 0;
}

const DeviceTable dio_devices = {
    .openptr = dio_open3,
    .creatptr = dio_open2,
    .readptr = dio_read,
    .writeptr = dio_write,
    .closeptr = dio_close,
    .setmodeptr = nullfcn,
    .lseekptr = dio_lseek,
};

}  // namespace kipo
