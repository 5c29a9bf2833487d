// The settings of the SCSI manager's stand-in, read from its sections of
// the settings file: the manager ([ASPI]), and what answers at each address
// ([ASPI a:t:l]) with the faults to inject there. Numbers are decimal, or
// hexadecimal after "0x"; yes/no values compare without case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/tape_emu.h"

namespace kipo::host {

struct aspi_manager_settings {
  int adapters = 1;      // Adapters
  bool scan_sg = false;  // ScanSg
  std::string trace;     // Trace: file of one line per request; empty none
};

// One injected outcome: the n-th use of a command is answered by it.
struct scsi_fault {
  static constexpr int any = -1;      // ANY: every SCSI command counts
  static constexpr int devtype = -2;  // DEVTYPE: ASPI command 1
  enum class kind { sense, ha, target, srb };
  int command = any;  // operation code, any or devtype
  int nth = 1;        // which use, from 1
  kind what = kind::srb;
  std::uint8_t values[3] = {};  // sense: key, ASC, ASCQ; else the status
};

enum class backend_kind { tape, sg, none };

struct aspi_device_settings {
  backend_kind backend = backend_kind::tape;  // Backend
  tape_settings tape;                         // the tape backend's keys
  std::string device;                         // Device: /dev/sgN (sg)
  int channel = 0;                            // Channel (sg)
  int timeout_ms = 0;                         // Timeout (sg); 0: by command
  std::vector<scsi_fault> faults;             // Fault1, Fault2, ...
};

// The [ASPI] section of ini, or nothing when it has none (no manager).
std::optional<aspi_manager_settings> read_manager_settings(const std::string& ini);

// The [ASPI a:t:l] section, or nothing when the address has none.
std::optional<aspi_device_settings> read_device_settings(const std::string& ini, int adapter,
                                                         int target, int lun);

// One fault as written in a FaultN value, or nothing when it cannot be read.
std::optional<scsi_fault> parse_scsi_fault(const std::string& text);

// A number in decimal or after "0x" in hexadecimal; nothing for other text.
std::optional<long long> parse_setting_number(const std::string& text);

// yes/no (also true/false, on/off, 1/0); def for anything else.
bool parse_setting_flag(const std::string& text, bool def);

}  // namespace kipo::host
