// SCSI pass-through over SG_IO. The descriptor is opened for reading and
// writing (a read-only sg descriptor may send only a short list of
// commands) and kept for the process. ASPI has no residue field: a short
// transfer shows only in the sense data, as the tape driver expects.
#include "host/sg_pass.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kipo::host {

namespace {

// Host statuses of the Linux SCSI midlayer.
constexpr std::uint16_t did_no_connect = 0x01, did_bus_busy = 0x02, did_time_out = 0x03,
                        did_bad_target = 0x04, did_abort = 0x05, did_error = 0x07,
                        did_reset = 0x08, did_soft_error = 0x0B, did_imm_retry = 0x0C,
                        did_requeue = 0x0D, did_transport_disrupted = 0x0E;
constexpr std::uint16_t driver_timeout = 0x06;

// Host statuses that map_sg_reply reports as srb_aborted.
bool retried_or_aborted(std::uint16_t host) {
  switch (host) {
    case did_time_out: case did_abort: case did_reset: case did_bus_busy: case did_soft_error:
    case did_imm_retry: case did_requeue: case did_transport_disrupted: return true;
    default: return false;
  }
}

}  // namespace

// The order of the tests matters: the ioctl error comes first, then the driver's own OK, then a
// missing device, then aborts, and only then the adapter and target statuses.
scsi_result map_sg_reply(const sg_reply& reply) {
  scsi_result r;
  // After a failed ioctl the reply fields may still be zero, and zero info reads as SG_INFO_OK.
  // Testing errno first keeps such a failure from passing as success.
  switch (reply.ioctl_errno) {
    case 0: break;
    case ENODEV: case ENXIO: r.srb = srb_no_device; return r;
    default: r.srb = srb_invalid; return r;  // EINVAL, EMSGSIZE, ENOMEM, EPERM, EFAULT
  }
  if ((reply.info & SG_INFO_OK_MASK) == SG_INFO_OK) {
    r.srb = srb_done;
    return r;
  }
  const bool sense = reply.status == target_check && reply.sb_len_wr > 0;
  if (reply.host_status == did_bad_target) {
    r.srb = srb_no_device;
    return r;
  }
  // The mask keeps the low four bits of the driver status, so flags above them do not hide a
  // timeout.
  if (retried_or_aborted(reply.host_status) || (reply.driver_status & 0x0F) == driver_timeout) {
    r.srb = srb_aborted;
    return r;
  }
  if (reply.host_status == did_no_connect) r.ha = 0x11;
  // Adapters report an under-run as DID_ERROR along with the device's own
  // CHECK CONDITION: the sense holds the residue, the adapter is fine.
  else if (reply.host_status == did_error) r.ha = sense ? 0 : ha_overrun;
  else if (reply.host_status != 0) r.ha = 0x14;
  r.target = reply.status;
  if (r.target == target_check) fixed_sense(reply.sense, reply.sb_len_wr, r.sense);
  // Either status alone makes the request an error. A DID_ERROR with sense gives ha 0 and
  // target_check, so the caller still sees an error and finds the reason in the sense.
  r.srb = r.ha || r.target ? srb_error : srb_done;
  return r;
}

// Brings sense data into the 18-byte fixed format. Fixed sense is copied, descriptor sense is
// rebuilt field by field, and for an unknown format or no data out is all zero.
void fixed_sense(const std::uint8_t* sense, int length, std::uint8_t out[18]) {
  std::memset(out, 0, 18);
  if (length <= 0) return;
  // The top bit is not part of the response code; in fixed format it marks the information field
  // as valid.
  const std::uint8_t code = sense[0] & 0x7F;
  if (code == 0x70 || code == 0x71) {
    std::memcpy(out, sense, static_cast<std::size_t>(std::min(length, 18)));
    return;
  }
  if (code != 0x72 && code != 0x73) return;
  // Current errors (0x72) become 0x70 and deferred ones (0x73) become 0x71.
  out[0] = code == 0x72 ? 0x70 : 0x71;
  out[2] = length > 1 ? sense[1] & 0x0F : 0;
  // Ten more bytes follow the first eight, which makes 18.
  out[7] = 10;
  out[12] = length > 2 ? sense[2] : 0;
  out[13] = length > 3 ? sense[3] : 0;
  // Descriptors begin at byte 8 and byte 7 gives their total length. With sense[7] at 20 and 32
  // bytes received, end is 28; with only 18 received it is 18.
  const int end = std::min(length, 8 + (length > 7 ? sense[7] : 0));
  // The condition guarantees that both header bytes can be read. Each step moves at least two
  // bytes, so a zero size cannot stall the loop.
  for (int at = 8; at + 1 < end; at += 2 + sense[at + 1]) {
    const std::uint8_t type = sense[at], size = sense[at + 1];
    if (at + 2 + size > end) break;
    if (type == 0x00 && size >= 0x0A) {  // information: the low four bytes of eight
      // The information is big-endian, so its low four bytes are the last four, at + 8 to at + 11;
      // the size test puts them within end. They land in bytes 3 to 6 of the fixed format.
      if (sense[at + 2] & 0x80) out[0] |= 0x80;
      std::memcpy(out + 3, sense + at + 8, 4);
    } else if (type == 0x04 && size >= 2) {  // stream commands: FILEMARK, EOM, ILI
      // The three flags have the same bit positions in both formats, so they join the sense key in
      // byte 2 without shifting.
      out[2] |= sense[at + 3] & 0xE0;
    }
  }
}

// A positive setting overrides every command. Otherwise reads, writes and filemarks get 30
// minutes, rewind and space four hours, and the rest one minute.
int sg_timeout_ms(std::uint8_t op, int setting) {
  if (setting > 0) return setting;
  switch (op) {
    case scsi_op::read: case scsi_op::write: case scsi_op::write_filemarks: return 30 * 60 * 1000;
    case scsi_op::rewind: case scsi_op::space: return 4 * 60 * 60 * 1000;
    default: return 60 * 1000;
  }
}

// Returns the row number, which is the N of /dev/sgN. Rows that are skipped still count: with a
// removed device in row 0, a match in the next row gives 1. type is written only on a match.
int sg_in_proc_table(const std::string& text, int host, int channel, int id, int lun, int* type) {
  std::istringstream in(text);
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    std::istringstream fields(line);
    int h = -1, c = -1, i = -1, l = -1, t = -1;
    if (!(fields >> h >> c >> i >> l >> t) || h < 0) continue;  // -1: a removed device
    if (h == host && c == channel && i == id && l == lun) {
      *type = t;
      return n;
    }
  }
  return -1;
}

int inquiry_type(const std::uint8_t* data) {
  // The top three bits are the peripheral qualifier, and 3 means that no device can be there: 0x7F
  // gives -1, 0x01 gives type 1.
  if ((data[0] >> 5) == 3) return -1;
  return data[0] & 0x1F;
}

std::unique_ptr<sg_device> sg_device::select(const std::string& device, int host, int channel,
                                             int id, int lun) {
  std::string path = device;
  int type = -1;
  // A named device skips the search and leaves type at -1, so device_type has to ask the device
  // later.
  if (path.empty()) {
    std::ifstream proc("/proc/scsi/sg/devices");
    // /dev is scanned only when the table cannot be opened; a readable table without a matching
    // row means no device.
    if (proc) {
      std::stringstream text;
      text << proc.rdbuf();
      const int n = sg_in_proc_table(text.str(), host, channel, id, lun, &type);
      if (n >= 0) path = "/dev/sg" + std::to_string(n);
    } else if (DIR* dir = ::opendir("/dev")) {
      // Without the proc table each sg device is asked where it stands.
      while (const dirent* e = ::readdir(dir)) {
        if (std::strncmp(e->d_name, "sg", 2) != 0) continue;
        const std::string candidate = std::string("/dev/") + e->d_name;
        // Reading the address needs no write access. The descriptor serves only this question and
        // is closed again, whether it matches or not.
        const int probe = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) continue;
        sg_scsi_id sid{};
        const bool here = ::ioctl(probe, SG_GET_SCSI_ID, &sid) == 0 && sid.host_no == host &&
                          sid.channel == channel && sid.scsi_id == id && sid.lun == lun;
        ::close(probe);
        if (here) {
          path = candidate;
          type = sid.scsi_type;
          break;
        }
      }
      ::closedir(dir);
    }
  }
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<sg_device>(new sg_device(fd, type));
}

sg_device::~sg_device() {
  if (fd >= 0) ::close(fd);
}

sg_reply sg_device::request(const std::uint8_t* cdb, data_port& port) {
  sg_reply reply;
  sg_io_hdr_t h{};
  h.interface_id = 'S';
  // in takes precedence if both directions are set; with neither, the length is sent as zero.
  h.dxfer_direction = port.in ? SG_DXFER_FROM_DEV : port.out ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
  h.cmd_len = 6;
  h.cmdp = const_cast<std::uint8_t*>(cdb);
  h.dxferp = port.data;
  h.dxfer_len = h.dxfer_direction == SG_DXFER_NONE ? 0 : port.length;
  h.mx_sb_len = sizeof reply.sense;
  // The driver writes the sense straight into the reply that is returned.
  h.sbp = reply.sense;
  h.timeout = static_cast<unsigned>(sg_timeout_ms(cdb[0], timeout_ms));
  int rc;
  // A signal may interrupt the call, since quit signals do not restart system calls unless
  // shielded.
  do rc = ::ioctl(fd, SG_IO, &h);
  while (rc < 0 && errno == EINTR);
  reply.ioctl_errno = rc < 0 ? errno : 0;
  reply.info = h.info;
  reply.status = h.status;
  reply.host_status = h.host_status;
  reply.driver_status = h.driver_status;
  reply.sb_len_wr = h.sb_len_wr;
  reply.resid = h.resid;
  return reply;
}

int sg_device::device_type() {
  // A known type is remembered. A failed INQUIRY or a type of -1 is not, so the next call asks
  // again.
  if (type >= 0) return type;
  std::uint8_t data[36] = {};
  const std::uint8_t cdb[6] = {scsi_op::inquiry, 0, 0, 0, sizeof data, 0};
  data_port port{.data = data, .length = sizeof data, .in = true};
  const scsi_result r = map_sg_reply(request(cdb, port));
  if (r.srb != srb_done) return -1;
  return type = inquiry_type(data);
}

scsi_result sg_device::execute(const std::uint8_t* cdb, data_port& port) {
  return map_sg_reply(request(cdb, port));
}

}  // namespace kipo::host
