// What stands in for the absolute disk read and write services of DOS
// (int 25h, 26h): runs of 512-byte sectors of floppy drive A or B, which
// the sections [Drive A] and [Drive B] of the settings file map to a block
// device or a disk image. A failure comes back as the code DOS puts in AX,
// the BIOS disk status in the high byte and the DOS critical-error code in
// the low byte; the end of the disk is "sector not found" in both.
#pragma once

#include <cstdint>

namespace kipo::host {

struct DiskResult {
  bool failed;     // the carry flag: 0x0000 is itself a possible code
  std::uint16_t code;
};

inline constexpr std::uint16_t disk_end_code = 0x0408;        // sector not found
inline constexpr std::uint16_t disk_protect_code = 0x0300;    // write-protect error
inline constexpr std::uint16_t disk_not_ready_code = 0x8002;  // disk time out / not ready
inline constexpr std::uint16_t disk_no_unit_code = 0x0101;    // unknown unit
inline constexpr std::uint16_t disk_read_io_code = 0x1004;    // data error (bad CRC)
inline constexpr std::uint16_t disk_write_io_code = 0x200A;   // controller / write fault
inline constexpr std::uint16_t disk_general_code = 0x000C;    // general failure

// Reads or writes count sectors from first_sector on of drive (0 A, 1 B).
// A count of 0 succeeds at once. A run that crosses the end of the disk
// moves the sectors before the end and then fails with disk_end_code.
// Each call opens the drive's path afresh, so a changed disk is seen.
DiskResult abs_disk_read(int drive, std::uint32_t first_sector, std::uint16_t count,
                         void* buffer);
DiskResult abs_disk_write(int drive, std::uint32_t first_sector, std::uint16_t count,
                          const void* buffer);

// The code of a failed open or transfer with errno err.
std::uint16_t disk_code_for_errno(int err, bool writing, bool opening);

// Forgets the settings and the faults' counts (unit tests).
void abs_disk_reset();

}  // namespace kipo::host
