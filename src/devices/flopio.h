// Direct floppy I/O: the driver set of "a:dio" and "b:dio", which writes
// the archive straight onto the sectors of the disk in drive A or B, from
// sector 0 on, with no file system. The end of the disk is found by the
// "sector not found" error and looks like a full medium.
#pragma once

#include <cstdint>

namespace kipo {

extern std::int64_t dio_pos;      // byte position on the disk; 0 after every open
extern std::uint32_t dio_sector;  // first sector of the disk call in progress

// The handle of a floppy name ("a:dio" or "b:dio" in any letter case): its
// first character plus 32; else -1.
int dio_open_check(const char* name);

// The driver entries (devices/devices.h gives their contracts).
int dio_open3(const char* name, int flags, int mode);
int dio_open2(const char* name, int mode);
long dio_read(int handle, char* buffer, long count);
long dio_write(int handle, const char* buffer, long count);
int dio_close(int handle);
std::int64_t dio_lseek(int handle, std::int64_t offset, int whence);

// The texts of a disk service's code: of the DOS critical-error code (the
// low four bits of the low byte), and of the BIOS disk status (the high
// byte; empty for a value the table does not know).
const char* dio_dos_text(std::uint16_t code);
const char* dio_bios_text(std::uint16_t code);

// Forgets the position (unit tests).
void flopio_reset_for_tests();

}  // namespace kipo
