// The tape driver's SCSI commands and its code table. Each command fills a
// fresh request block, hands it to the manager and polls its status until
// the manager is done with it; the outcome becomes one error code, and the
// sense of a failed command is copied to the caller. Byte 1 of every
// command block carries the LUN in its top three bits.
#include "devices/aspi_scsi.h"

#include <cstring>

#include "devices/aspi.h"

namespace kipo {

int devtype_error(std::uint8_t srb_status) {
  switch (srb_status) {
    case host::srb_no_device: return -5;
    case host::srb_invalid: return -6;
    case host::srb_bad_adapter: return -7;
    case host::srb_aborted: return -8;
    default: return -3;
  }
}

int aspierr(std::uint8_t srb_status, std::uint8_t ha_status, std::uint8_t target_status,
            const std::uint8_t* sense) {
  if (srb_status == host::srb_done) return 0;
  if (srb_status != host::srb_error) return devtype_error(srb_status) == -3 ? -25
                                                                          : devtype_error(srb_status);
  // The adapter's status comes first: an adapter fault hides the target's.
  if (ha_status != 0) return ha_status >= 0x11 && ha_status <= 0x14 ? -9 - (ha_status - 0x11) : -25;
  if (target_status == 0x08) return -13;
  if (target_status == 0x18) return -14;
  if (target_status != host::target_check) return -25;
  switch (sense[2] & 0x0F) {
    case 0x0: return sense[2] & 0x40 ? -37 : -25;
    case 0x1: return 0;
    case 0x2: return -15;
    case 0x3: return -16;
    case 0x4: return -17;
    case 0x5: return -18;
    case 0x6: return -19;
    case 0x7: return -20;
    case 0x8: return -21;
    case 0xB: return -22;
    case 0xD: return -23;
    default: return -25;
  }
}

namespace aspi_scsi {

host::AspiEntry aspi = nullptr;

namespace {

void put_be(std::uint8_t* p, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<std::uint8_t>(value);
}

std::uint32_t be(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Hands the request to the manager and waits for it: 0 when it ended with
// status 1, else -3.
int aspireq(host::SrbHeader& srb) {
  aspi(&srb);
  while (*static_cast<volatile std::uint8_t*>(&srb.status) == host::srb_pending) {
  }
  return srb.status == host::srb_done ? 0 : -3;
}

// One command: cdb bytes 0 and 2..5 given, byte 1 given with the LUN
// added; data of length bytes in the direction of flags.
int command(int a, int t, int l, std::uint8_t op, std::uint8_t byte1, std::uint32_t count24,
            std::uint8_t byte4_only, std::uint8_t flags, std::uint8_t* data, std::uint32_t length,
            std::uint8_t* sense) {
  host::SrbExecIo srb{};
  srb.command = 2;
  srb.ha_id = static_cast<std::uint8_t>(a);
  srb.flags = flags;
  srb.target = static_cast<std::uint8_t>(t);
  srb.lun = static_cast<std::uint8_t>(l);
  srb.data_len = length;
  srb.sense_len = 14;
  srb.data = data;
  srb.cdb_len = 6;
  srb.cdb[0] = op;
  srb.cdb[1] = static_cast<std::uint8_t>(byte1 | (l & 7) << 5);
  if (byte4_only) srb.cdb[4] = byte4_only;
  else put_be(srb.cdb + 2, count24, 3);
  if (aspireq(srb) == 0) return 0;
  const int code = aspierr(srb.status, srb.ha_status, srb.target_status, srb.sense);
  if (sense) std::memcpy(sense, srb.sense, 14);
  return code;
}

}  // namespace

int GetDeviceTyp(int adapter, int target, int lun) {
  host::SrbGetType srb{};
  srb.command = 1;
  srb.ha_id = static_cast<std::uint8_t>(adapter);
  srb.target = static_cast<std::uint8_t>(target);
  srb.lun = static_cast<std::uint8_t>(lun);
  if (aspireq(srb) == 0) return srb.device_type;
  return devtype_error(srb.status);
}

int SCSIRead(int a, int t, int l, long phys_recsize, std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t bytes, std::uint8_t* sense) {
  return command(a, t, l, 0x08, phys_recsize != 0 ? 1 : 0, length, 0, host::srb_dir_in, buffer,
                 bytes, sense);
}

int SCSIWrite(int a, int t, int l, long phys_recsize, const std::uint8_t* buffer,
              std::uint32_t length, std::uint32_t bytes, std::uint8_t* sense) {
  return command(a, t, l, 0x0A, phys_recsize != 0 ? 1 : 0, length, 0, host::srb_dir_out,
                 const_cast<std::uint8_t*>(buffer), bytes, sense);
}

int SCSIWriteFilemarks(int a, int t, int l, std::uint32_t count, std::uint8_t* sense) {
  return command(a, t, l, 0x10, 0, count, 0, 0, nullptr, 0, sense);
}

int SCSIRewind(int a, int t, int l, std::uint8_t* sense) {
  return command(a, t, l, 0x01, 0, 0, 0, 0, nullptr, 0, sense);
}

int SCSISpace(int a, int t, int l, int code, std::int32_t count, std::uint8_t* sense) {
  return command(a, t, l, 0x11, static_cast<std::uint8_t>(code & 7),
                 static_cast<std::uint32_t>(count) & 0xFFFFFF, 0, 0, nullptr, 0, sense);
}

int SCSIReadBlockLimits(int a, int t, int l, block_limits_t& limits, std::uint8_t* sense) {
  std::uint8_t data[6] = {};
  const int code = command(a, t, l, 0x05, 0, 0, 0, host::srb_dir_in, data, sizeof data, sense);
  if (code == 0) limits = {.max_len = be(data + 1, 3), .min_len = be(data + 4, 2)};
  return code;
}

int SCSIModeSense(int a, int t, int l, mode_params& params, std::uint8_t* sense) {
  std::uint8_t data[12] = {};
  const int code = command(a, t, l, 0x1A, 0, 0, sizeof data, host::srb_dir_in, data, sizeof data,
                           sense);
  if (code == 0)
    params = {.data_len = data[0], .medium_type = data[1], .dev_specific = data[2],
              .bd_len = data[3], .density = data[4], .nblocks = be(data + 5, 3),
              .block_len = be(data + 9, 3)};
  return code;
}

int SCSIModeSelect(int a, int t, int l, bool page_format, const mode_params& params,
                   std::uint8_t* sense) {
  std::uint8_t data[12] = {params.data_len, params.medium_type, params.dev_specific,
                           params.bd_len, params.density};
  put_be(data + 5, params.nblocks, 3);
  put_be(data + 9, params.block_len, 3);
  return command(a, t, l, 0x15, page_format ? 0x10 : 0, 0, sizeof data, host::srb_dir_out, data,
                 sizeof data, sense);
}

}  // namespace aspi_scsi

}  // namespace kipo
