// What stands in for the ASPI manager of DOS: SCSI Request Blocks handed to
// an entry point, which runs them at once against the device at the
// adapter, target and LUN named. A device is an emulated tape drive over an
// image file (host/tape_emu.h) or a real device reached through the SCSI
// generic driver (host/sg_pass.h), as the sections [ASPI] and [ASPI a:t:l]
// of the settings file say. The manager also writes a trace line for every
// request and injects the faults the settings name, so that the tape
// driver's failure paths can be shown without hardware.
#pragma once

#include <cstdint>

namespace kipo::host {

// SRB status values.
inline constexpr std::uint8_t srb_pending = 0x00;
inline constexpr std::uint8_t srb_done = 0x01;
inline constexpr std::uint8_t srb_aborted = 0x02;
inline constexpr std::uint8_t srb_error = 0x04;
inline constexpr std::uint8_t srb_invalid = 0x80;
inline constexpr std::uint8_t srb_bad_adapter = 0x81;
inline constexpr std::uint8_t srb_no_device = 0x82;

// SRB flags: the direction of the data.
inline constexpr std::uint8_t srb_dir_in = 0x08;
inline constexpr std::uint8_t srb_dir_out = 0x10;

// Host adapter status of a data over- or under-run beyond data_len.
inline constexpr std::uint8_t ha_overrun = 0x12;
// Target status of CHECK CONDITION.
inline constexpr std::uint8_t target_check = 0x02;

struct SrbHeader {
  std::uint8_t command, status, ha_id, flags;
  std::uint32_t reserved;
};

// ASPI command 1: the peripheral device type at an address.
struct SrbGetType : SrbHeader {
  std::uint8_t target, lun, device_type;
};

// ASPI command 2: execute one SCSI command. The manager writes status last.
struct SrbExecIo : SrbHeader {
  std::uint8_t target, lun;
  std::uint32_t data_len;
  std::uint8_t sense_len;
  std::uint8_t* data;
  void* link;
  std::uint8_t cdb_len, ha_status, target_status;
  void (*post)(SrbExecIo*);
  std::uint8_t cdb[6];
  std::uint8_t sense[14];
};

using AspiEntry = void (*)(SrbHeader*);

// Stands for opening the device "SCSIMGR$": reads the settings, powers the
// devices on at the first open of the process and loads a tape whose image
// changed. Returns a handle, or -1 with errno ENOENT when the settings file
// has no [ASPI] section (no manager installed).
int aspi_host_open();
// Stands for the IOCTL that yields the manager's entry point.
AspiEntry aspi_host_entry(int handle);
// Closes the handle; the devices stay powered.
int aspi_host_close(int handle);

// Powers every device off and forgets the settings (unit tests).
void aspi_host_reset();

}  // namespace kipo::host
