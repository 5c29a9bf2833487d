// The emulated sequential-access device (a streamer) over a SIMH tape
// image: the SCSI commands the tape driver sends, with the sense data,
// residues and positions a real drive gives, including the early warning
// and the physical end of the medium, unit attentions after a load, a
// cartridge that is missing or write-protected, and a drive that refuses
// some mode parameters. Its settings are those of one [ASPI a:t:l] section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/simh_tape.h"

namespace kipo::host {

// SCSI operation codes the drive knows.
namespace scsi_op {
inline constexpr std::uint8_t test_unit_ready = 0x00;
inline constexpr std::uint8_t rewind = 0x01;
inline constexpr std::uint8_t request_sense = 0x03;
inline constexpr std::uint8_t read_block_limits = 0x05;
inline constexpr std::uint8_t read = 0x08;
inline constexpr std::uint8_t write = 0x0A;
inline constexpr std::uint8_t write_filemarks = 0x10;
inline constexpr std::uint8_t space = 0x11;
inline constexpr std::uint8_t inquiry = 0x12;
inline constexpr std::uint8_t mode_select = 0x15;
inline constexpr std::uint8_t mode_sense = 0x1A;
}  // namespace scsi_op

enum class mode_sense_answer { ok, fail, no_descriptor };

// One [ASPI a:t:l] section of a tape backend.
struct tape_settings {
  int type = 1;                   // Type: peripheral device type
  std::string image;              // Image: the SIMH file; empty: none
  bool loaded = true;             // Loaded: a cartridge is in
  int load_at_file = 0;           // LoadAtFile: stand after this many marks at load
  std::uint32_t block_size = 0;   // BlockSize: at load; 0 variable
  std::uint32_t min_block = 1;    // MinBlock
  std::uint32_t max_block = 16777215;  // MaxBlock
  std::uint8_t granularity = 0;   // Granularity
  std::uint8_t density = 0;       // Density reported
  std::vector<int> densities;     // Densities accepted besides 0 and 0x7F
  std::int64_t capacity = 0;      // Capacity: physical end, image bytes; 0 none
  std::int64_t early_warning = 0; // EarlyWarning: image offset; 0 none
  bool early_warning_stop = false;     // EarlyWarningWrite = stop
  bool mode_select_pf = true;     // ModeSelectPF = accept
  bool mode_select = true;        // ModeSelect = yes
  mode_sense_answer mode_sense = mode_sense_answer::ok;  // ModeSense
  bool write_protect = false;     // WriteProtect
  int unit_attentions = 1;        // UnitAttentions after each load
};

// The settings of section in the settings file at ini.
tape_settings read_tape_settings(const std::string& ini, const std::string& section);

// The data of one command: where it goes, how much room, which direction.
struct data_port {
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;   // data_len of the SRB
  bool in = false;            // the SRB lets data come from the device
  bool out = false;           // the SRB lets data go to the device
  bool overrun = false;       // the device would have moved more, or against the flags
};

// What a command ended with.
struct scsi_outcome {
  std::uint8_t target_status = 0;  // 0 GOOD, 2 CHECK CONDITION
  std::uint8_t sense[18] = {};     // fixed-format sense after CHECK CONDITION
};

// What a device made of an ASPI request: the SRB, host adapter and target
// statuses and, after CHECK CONDITION, fixed-format sense.
struct scsi_result {
  std::uint8_t srb = 0;
  std::uint8_t ha = 0;
  std::uint8_t target = 0;
  std::uint8_t sense[18] = {};
};

class tape_drive {
 public:
  // Takes the section's settings at a manager open; loads the cartridge at
  // power-on, or when the image names another file than the one held.
  void configure(const tape_settings& settings, bool power_on);
  // Runs a 6-byte command block.
  scsi_outcome execute(const std::uint8_t* cdb, data_port& port);
  // The image position (tests).
  std::int64_t position() const { return pos; }
  int type() const { return config.type; }

 private:
  void load(bool power_on);
  bool past_early_warning() const { return config.early_warning > 0 && pos >= config.early_warning; }
  scsi_outcome check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq, std::uint8_t bits = 0,
                     const std::int64_t* info = nullptr);
  scsi_outcome good() { return {}; }
  scsi_outcome do_read(const std::uint8_t* cdb, data_port& port);
  scsi_outcome do_write(const std::uint8_t* cdb, data_port& port);
  scsi_outcome do_filemarks(const std::uint8_t* cdb);
  scsi_outcome do_space(const std::uint8_t* cdb);
  scsi_outcome space_blocks(std::int32_t count);
  scsi_outcome space_marks(std::int32_t count);
  // The end of the data met while spacing count objects, residue of them left.
  scsi_outcome spaced_into_eod(std::int32_t count, std::int64_t residue);
  scsi_outcome do_mode_select(const std::uint8_t* cdb, data_port& port);
  scsi_outcome do_mode_sense(const std::uint8_t* cdb, data_port& port);
  scsi_outcome do_inquiry(const std::uint8_t* cdb, data_port& port);
  scsi_outcome do_request_sense(const std::uint8_t* cdb, data_port& port);
  scsi_outcome do_block_limits(data_port& port);
  scsi_outcome write_records(const std::uint8_t* data, std::uint32_t length, std::uint32_t count);

  tape_settings config;
  simh_tape tape;
  bool cartridge = false;
  bool ever_loaded = false;
  std::int64_t pos = 0;
  std::uint32_t block_length = 0;
  std::uint8_t density = 0;
  int attentions = 0;
  std::uint8_t attention_asc = 0x29;
  std::uint8_t last_sense[18] = {};
};

}  // namespace kipo::host
