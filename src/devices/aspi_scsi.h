// The SCSI commands of the tape driver, each one 6-byte command block sent
// in one request block to the manager's entry point. Each takes the
// address first, the command's own values next, and last a buffer that
// receives the 14 sense bytes when the command fails (or null); each
// returns 0 or the driver's negative error code (aspierr).
#pragma once

#include <cstdint>

#include "host/aspi_host.h"

namespace kipo::aspi_scsi {

extern host::AspiEntry aspi;  // the manager's entry point

struct block_limits_t {
  std::uint32_t max_len = 0, min_len = 0;
};

// The host-order form of the 12 bytes of MODE SENSE and MODE SELECT data.
struct mode_params {
  std::uint8_t data_len = 0, medium_type = 0, dev_specific = 0, bd_len = 0, density = 0;
  std::uint32_t nblocks = 0, block_len = 0;
};

// The peripheral device type at the address, or a negative code.
int GetDeviceTyp(int adapter, int target, int lun);

int SCSIRead(int a, int t, int l, long phys_recsize, std::uint8_t* buffer, std::uint32_t length,
             std::uint32_t bytes, std::uint8_t* sense);
int SCSIWrite(int a, int t, int l, long phys_recsize, const std::uint8_t* buffer,
              std::uint32_t length, std::uint32_t bytes, std::uint8_t* sense);
int SCSIWriteFilemarks(int a, int t, int l, std::uint32_t count, std::uint8_t* sense);
int SCSIRewind(int a, int t, int l, std::uint8_t* sense);
// code 0 spaces blocks, 1 filemarks; a negative count spaces backward.
int SCSISpace(int a, int t, int l, int code, std::int32_t count, std::uint8_t* sense);
int SCSIReadBlockLimits(int a, int t, int l, block_limits_t& limits, std::uint8_t* sense);
int SCSIModeSense(int a, int t, int l, mode_params& params, std::uint8_t* sense);
int SCSIModeSelect(int a, int t, int l, bool page_format, const mode_params& params,
                   std::uint8_t* sense);

}  // namespace kipo::aspi_scsi
