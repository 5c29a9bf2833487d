// Pass-through of the SCSI manager's requests to a real device through the
// Linux SCSI generic driver (SG_IO): the choice of the /dev/sgN that stands
// at an address, the request, and the mapping of what the kernel reports
// back onto the statuses an ASPI manager gives (SRB, host adapter, target)
// with fixed-format sense. The mappings are plain functions over the
// kernel's result, so that they can be checked against recorded results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/aspi_host.h"
#include "host/tape_emu.h"

namespace kipo::host {

// What one SG_IO request gave back: the ioctl's errno (0 when it
// succeeded) and the fields of sg_io_hdr that matter.
struct sg_reply {
  int ioctl_errno = 0;
  std::uint32_t info = 0;          // SG_INFO_OK_MASK bit set: something to look at
  std::uint8_t status = 0;         // the target status byte as returned
  std::uint16_t host_status = 0;   // DID_*
  std::uint16_t driver_status = 0; // DRIVER_*
  std::uint8_t sb_len_wr = 0;      // sense bytes written
  std::uint8_t sense[32] = {};
  int resid = 0;
};

// The ASPI statuses of a reply. An ioctl that failed with EINTR is not a
// reply (the request is made again) and is not passed here.
scsi_result map_sg_reply(const sg_reply& reply);

// Fixed-format sense (18 bytes) from sense in either format: descriptor
// format (0x72, 0x73) is converted, with the information descriptor and the
// stream-commands descriptor; no sense at all gives zeros.
void fixed_sense(const std::uint8_t* sense, int length, std::uint8_t out[18]);

// The timeout in milliseconds of a command: the setting when it is not 0,
// else by operation code.
int sg_timeout_ms(std::uint8_t op, int setting);

// The N of /dev/sgN at host, channel, id and lun in the text of
// /proc/scsi/sg/devices, and its type in *type; -1 when none is there.
int sg_in_proc_table(const std::string& text, int host, int channel, int id, int lun, int* type);

// The peripheral type of INQUIRY data, or -1 when the qualifier (3) says
// that no device is there.
int inquiry_type(const std::uint8_t* data);

class sg_device {
 public:
  // The device named (when not empty), else the sg device at the address;
  // null when there is none or it cannot be opened for reading and writing.
  static std::unique_ptr<sg_device> select(const std::string& device, int host, int channel,
                                           int id, int lun);
  ~sg_device();
  sg_device(const sg_device&) = delete;
  sg_device& operator=(const sg_device&) = delete;

  void set_timeout(int ms) { timeout_ms = ms; }
  // The peripheral type, or -1 when nobody answers.
  int device_type();
  // Runs a 6-byte command block.
  scsi_result execute(const std::uint8_t* cdb, data_port& port);

 private:
  explicit sg_device(int descriptor, int known_type) : fd(descriptor), type(known_type) {}
  sg_reply request(const std::uint8_t* cdb, data_port& port);

  int fd = -1;
  int type = -1;  // from the proc table, or -1 to ask with INQUIRY
  int timeout_ms = 0;
};

}  // namespace kipo::host
