// The SCSI tape driver: finding the manager and the tape (aspiinit), the
// block size and density (setRecsize), and the six entries of its driver
// set. One SCSI command moves one whole archive block, so the block size
// chosen with the blocking factor is the tape record size. The end of the
// medium is no error: it comes back as a short count with ENOSPC, which the
// record buffer takes as a full (or exhausted) volume. Every other tape
// error is written to standard error and ends the run with ex_system.
#include "devices/aspi.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/port.h"
#include "core/tar.h"
#include "devices/aspi_scsi.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

int adapter_id = 0, scsi_tape_id = 5, lun_id = 0;
int tape_fd = -1;
std::int64_t tape_pos = 0;
int tape_writing = 0;
int tape_eom = 0;
int tape_norewind = 0;
int tape_filemark = 0;
std::uint8_t tape_sense[14] = {};
long phys_recsize = 0;
int density_code = 0;

namespace {

using namespace aspi_scsi;

block_limits_t block_limits;
mode_params mode;

// The driver's texts go to standard error as they stand.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::fflush(msg_file);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

[[noreturn]] void close_and_end() {
  aspiclose(tape_fd);
  FakeExit(ex_system);
}

bool sense_valid() { return (tape_sense[0] & 0x80) != 0; }
bool sense_eom() { return (tape_sense[2] & 0x40) != 0; }
std::uint32_t sense_residue() {
  return static_cast<std::uint32_t>(tape_sense[3]) << 24 | tape_sense[4] << 16 |
         tape_sense[5] << 8 | tape_sense[6];
}
long unit() { return phys_recsize != 0 ? phys_recsize : 1; }

// Whether count fits the tape's fixed block length; ends the run if not.
void check_blocklen(const char* entry, long count) {
  if (phys_recsize != 0 && count % phys_recsize != 0) {
    say("%s: Illegal blocklen for tape: %u\n", entry, static_cast<unsigned>(count));
    close_and_end();
  }
}

std::uint32_t transfer_length(long count) {
  return static_cast<std::uint32_t>(phys_recsize != 0 ? count / phys_recsize : count);
}

int read_block_limits() {
  int code = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    code = SCSIReadBlockLimits(adapter_id, scsi_tape_id, lun_id, block_limits, nullptr);
    if (code != -19) break;
  }
  if (code != 0) say("setRecsize: Can't read blocklimits. errno %d\n", code);
  return code;
}

// Block size and density: 0, or -1 after its message.
int setRecsize() {
  if (read_block_limits() != 0) return -1;
  const std::uint32_t min_len = block_limits.min_len, max_len = block_limits.max_len;
  const long bs = blocksize;
  const int sensed = SCSIModeSense(adapter_id, scsi_tape_id, lun_id, mode, nullptr);
  if (sensed != 0) {
    // A fixed-block device that cannot tell its mode is used as it is.
    if ((density_code == 0 || density_code == 127) && min_len == max_len && min_len != 0 &&
        bs % min_len == 0) {
      phys_recsize = min_len;
      return 0;
    }
    say("setRecsize: Can't get blocksize/density. errno %d\n", sensed);
    return -1;
  }
  if (mode.data_len < 11 || mode.bd_len != 8) {
    say("setRecsize: Incomplete blocksize/density data from device\n");
    return -1;
  }
  if (min_len == max_len) {
    if ((phys_recsize != 0 && phys_recsize != static_cast<long>(min_len)) || min_len == 0 ||
        bs % min_len != 0) {
      say("setRecsize: Blocking/physical blocksize mismatch\n");
      say("          fixed-block device length = %lu\n", static_cast<unsigned long>(min_len));
      return -1;
    }
    phys_recsize = min_len;
  } else if (phys_recsize == 0) {
    if (bs < static_cast<long>(min_len) || (max_len != 0 && bs > static_cast<long>(max_len))) {
      say("setRecsize: Tar blocksize out of physical range.\n");
      say("          Device minimum = %lu, maximum = %lu\n", static_cast<unsigned long>(min_len),
          static_cast<unsigned long>(max_len));
      return -1;
    }
  } else if (bs % phys_recsize != 0) {
    say("setRecsize: Blocking/physical blocksize mismatch.\n");
    return -1;
  }
  const mode_params wanted{.data_len = 0, .medium_type = 0,
                           .dev_specific = static_cast<std::uint8_t>(mode.dev_specific & 0x7F),
                           .bd_len = 8, .density = static_cast<std::uint8_t>(density_code),
                           .nblocks = 0, .block_len = static_cast<std::uint32_t>(phys_recsize)};
  int code = SCSIModeSelect(adapter_id, scsi_tape_id, lun_id, true, wanted, nullptr);
  if (code == -18) code = SCSIModeSelect(adapter_id, scsi_tape_id, lun_id, false, wanted, nullptr);
  if (code == 0) return 0;
  say("setRecsize:  Mode Select failed.  aspiErr=%d\n", code);
  return -1;
}

// The address from TAPEID ("a:t:l"), or the end of the run.
void read_tapeid() {
  const char* env = std::getenv("TAPEID");
  const char* id = env ? env : "0:5:0";
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (std::strlen(id) < 5 || !digit(id[0]) || id[1] != ':' || !digit(id[2]) || id[3] != ':' ||
      !digit(id[4])) {
    say("aspiinit: Illegal TAPEID: \"%s\"\n", quote_name(id).c_str());
    FakeExit(ex_usage);
  }
  adapter_id = id[0] - '0';
  scsi_tape_id = id[2] - '0';
  lun_id = id[4] - '0';
}

void aspiinit() {
  const int manager = host::aspi_host_open();
  if (manager < 0) {
    say("Opening ASPI Manager: %s\n", std::strerror(errno));
    FakeExit(ex_usage);
  }
  aspi = host::aspi_host_entry(manager);
  host::aspi_host_close(manager);
  read_tapeid();
  const char* id = std::getenv("TAPEID") ? std::getenv("TAPEID") : "0:5:0";
  const int type = GetDeviceTyp(adapter_id, scsi_tape_id, lun_id);
  if (type < 0) {
    say("aspiinit: Can't determine type of device \"%s\"\n", quote_name(id).c_str());
    say("aspiinit: GetDeviceTyp() returned errno %d\n", type);
    FakeExit(ex_system);
  }
  if (type != 1) {
    say("aspiinit: device \"%s\" is not a streamer !\n", quote_name(id).c_str());
    say("the type returned by GetDeviceTyp was %d\n", type);
    FakeExit(ex_system);
  }
  if (setRecsize() != 0) {
    say("aspiinit: Can't set blocksize/density for device\n");
    FakeExit(ex_system);
  }
}

bool is_tape_name(const char* name) {
  return std::strcmp(name, "/dev/ct") == 0 || std::strcmp(name, "/dev/nrct") == 0;
}

void start_tape(const char* name) {
  tape_pos = 0;
  tape_filemark = 0;
  tape_norewind = std::strcmp(name, "/dev/nrct") == 0;
  aspiinit();
}

}  // namespace

void aspiPhysRec(long size) { phys_recsize = static_cast<std::int16_t>(size); }

void aspiDenCode(long code) { density_code = static_cast<std::uint8_t>(code); }

int aspiopen(const char* name, int flags, int mode) {
  tape_eom = 0;
  if (!is_tape_name(name)) {
    tape_fd = -1;
    return host_open(name, flags, mode);
  }
  start_tape(name);
  tape_writing = (flags & (o_wronly | o_rdwr)) != 0;
  tape_fd = host_open("/dev/null", flags, mode);
  return tape_fd;
}

int aspicreat(const char* name, int mode) {
  tape_eom = 0;
  if (!is_tape_name(name)) {
    tape_fd = -1;
    return host_creat(name, mode);
  }
  start_tape(name);
  tape_writing = 1;
  tape_fd = host_creat("/dev/null", mode);
  return tape_fd;
}

long aspiread(int handle, char* buffer, long count) {
  if (handle != tape_fd) return host_read(handle, buffer, count);
  // The filemark that ended this tape file was read: no more data in it.
  if (tape_filemark) return 0;
  check_blocklen("aspiread", count);
  const int code = SCSIRead(adapter_id, scsi_tape_id, lun_id, phys_recsize,
                            reinterpret_cast<std::uint8_t*>(buffer), transfer_length(count),
                            static_cast<std::uint32_t>(count), tape_sense);
  if (code == 0) {
    tape_pos += count;
    return count;
  }
  const bool eom_valid = sense_eom() && sense_valid();
  if (code == -21 || (code == -16 && eom_valid)) {
    if (code == -21 && !eom_valid) close_and_end();
    errno = ENOSPC;
    const long got = count - static_cast<long>(sense_residue()) * unit();
    tape_pos += got;
    return got;
  }
  // A filemark ends the data of this tape file, as the end of the data
  // does: the blocks before it, then nothing more. The tape stands after it.
  if (code == -25 && (tape_sense[2] & 0x8F) == 0x80) {
    tape_filemark = 1;
    const long got = sense_valid() ? count - static_cast<long>(sense_residue()) * unit() : 0;
    tape_pos += got;
    return got;
  }
  say("aspiread: errno: %d\n", code);
  close_and_end();
}

long aspiwrite(int handle, const char* buffer, long count) {
  if (handle != tape_fd) return host_write(handle, buffer, count);
  if (tape_eom) {
    errno = ENOSPC;
    return 0;
  }
  check_blocklen("aspiwrite", count);
  const int code = SCSIWrite(adapter_id, scsi_tape_id, lun_id, phys_recsize,
                             reinterpret_cast<const std::uint8_t*>(buffer),
                             transfer_length(count), static_cast<std::uint32_t>(count), tape_sense);
  if (code == 0) {
    tape_pos += count;
    return count;
  }
  if (code == -37 && sense_valid()) {
    errno = ENOSPC;
    tape_eom = 1;
    const long wrote = count - static_cast<long>(sense_residue()) * unit();
    tape_pos += wrote;
    return wrote;
  }
  say("aspiwrite: errno: %d\n", code);
  close_and_end();
}

int aspiclose(int handle) {
  if (handle != tape_fd) return host_close(handle);
  bool mark_lost = false;
  if (tape_writing) {
    const int code = SCSIWriteFilemarks(adapter_id, scsi_tape_id, lun_id, 1, tape_sense);
    // A mark written past the early warning is written all the same.
    mark_lost = code != 0 && !(code == -37 && sense_valid() && sense_residue() == 0);
    if (mark_lost) say("aspiclose: Error writing filemark\n");
  }
  if (!tape_norewind) {
    if (SCSIRewind(adapter_id, scsi_tape_id, lun_id, nullptr) != 0)
      say("aspiclose: Error rewinding the tape\n");
  } else if (!tape_writing && !tape_filemark) {
    // The next open reads the next tape file. A read that met the filemark
    // left the tape after it already.
    if (SCSISpace(adapter_id, scsi_tape_id, lun_id, 1, 1, nullptr) != 0)
      say("aspiclose: Error seeking filemark\n");
  }
  tape_pos = 0;
  tape_filemark = 0;
  tape_fd = -1;
  const int closed = host_close(handle);
  // Without its filemark the archive cannot be read back to its end (the
  // end of the data before the early warning is fatal to a read): the
  // close fails, so that the record buffer reports the write as failed.
  if (mark_lost) {
    errno = EIO;
    return -1;
  }
  return closed;
}

std::int64_t aspilseek(int handle, std::int64_t offset, int whence) {
  if (handle != tape_fd) return host_lseek(handle, offset, whence);
  if (whence != 0 && whence != 1) {
    say("aspilseek: mode %d not supported\n", whence);
    close_and_end();
  }
  const std::int64_t target = whence == 0 ? offset : tape_pos + offset;
  if (target % blocksize != 0) {
    say("aspilseek: can't seek to a non-block-boundary position (%ld)\n",
        static_cast<long>(target));
    close_and_end();
  }
  // After the filemark was read the tape stands beyond it; positions count
  // from the data before it.
  if (tape_filemark) {
    const int back = SCSISpace(adapter_id, scsi_tape_id, lun_id, 1, -1, nullptr);
    if (back != 0) {
      say("aspilseek: SCSISpace retuned errno %d\n", back);
      close_and_end();
    }
    tape_filemark = 0;
  }
  const long step = phys_recsize != 0 ? phys_recsize : blocksize;
  const int code = SCSISpace(adapter_id, scsi_tape_id, lun_id, 0,
                             static_cast<std::int32_t>((target - tape_pos) / step), nullptr);
  if (code != 0) {
    say("aspilseek: SCSISpace retuned errno %d\n", code);
    close_and_end();
  }
  tape_pos = target;
  return target;
}

void aspi_reset_for_tests() {
  adapter_id = 0;
  scsi_tape_id = 5;
  lun_id = 0;
  tape_fd = -1;
  tape_pos = 0;
  tape_writing = tape_eom = tape_norewind = tape_filemark = 0;
  std::memset(tape_sense, 0, sizeof tape_sense);
  phys_recsize = 0;
  density_code = 0;
  aspi = nullptr;
}

const DeviceTable aspi_devices = {
    .openptr = aspiopen,
    .creatptr = aspicreat,
    .readptr = aspiread,
    .writeptr = aspiwrite,
    .closeptr = aspiclose,
    .setmodeptr = nullfcn,
    .lseekptr = aspilseek,
};

}  // namespace kipo
