// Helpers of the tape tests: tape images built word by word from the image
// format (not through the code under test), and a manager session in a
// fresh directory whose settings file the test writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive_support.h"
#include "host/aspi_host.h"
#include "host/profile.h"

namespace kipo::testing_support {

// The bytes of a SIMH image, appended object by object.
struct image_bytes {
  std::string bytes;

  image_bytes& word(std::uint32_t w) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(w >> (8 * i)));
    return *this;
  }
  // A record of length bytes, byte i being fill + i; flag sets the error bit.
  image_bytes& record(std::uint32_t length, char fill = 'a', bool flag = false) {
    const std::uint32_t header = length | (flag ? 0x80000000u : 0);
    word(header);
    for (std::uint32_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(fill + i % 23));
    if (length & 1) bytes.push_back('\0');
    return word(header);
  }
  image_bytes& mark() { return word(0); }
};

// The data of image_bytes::record.
inline std::string record_data(std::uint32_t length, char fill = 'a') {
  std::string s;
  for (std::uint32_t i = 0; i < length; ++i) s.push_back(static_cast<char>(fill + i % 23));
  return s;
}

// One request block run through the manager.
struct srb_run {
  host::SrbExecIo srb{};
  std::vector<std::uint8_t> data;
};

// A manager in a fresh directory: the settings file holds [ASPI] and what
// the test adds; the image is tape.tap there.
class ManagerTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string image = dir.file("tape.tap");

  void TearDown() override {
    host::aspi_host_reset();
    host::set_settings_file({});
  }

  // Writes the settings (the [ASPI] section with manager, then the device
  // section [ASPI 0:5:0] with Image and device) and opens the manager.
  host::AspiEntry start(const std::string& device, const std::string& manager = "") {
    const std::string ini = dir.file("KIPO.INI");
    write_file(ini, "[ASPI]\n" + manager + "\n[ASPI 0:5:0]\nImage=" + image + "\n" + device);
    host::aspi_host_reset();
    host::set_settings_file(ini);
    const int h = host::aspi_host_open();
    EXPECT_GE(h, 0);
    host::AspiEntry entry = host::aspi_host_entry(h);
    host::aspi_host_close(h);
    return entry;
  }

  // Runs a command at 0:5:0 (or the address given) with room for length bytes.
  srb_run run(host::AspiEntry entry, std::vector<std::uint8_t> cdb, std::uint8_t flags = 0,
              std::uint32_t length = 0, const std::string& out = "", int target = 5,
              int adapter = 0) {
    srb_run r;
    r.data.assign(std::max<std::size_t>(length, 1), 0);
    std::copy(out.begin(), out.end(), r.data.begin());
    r.srb.command = 2;
    r.srb.ha_id = static_cast<std::uint8_t>(adapter);
    r.srb.target = static_cast<std::uint8_t>(target);
    r.srb.flags = flags;
    r.srb.data_len = length;
    r.srb.sense_len = 14;
    r.srb.data = r.data.data();
    r.srb.cdb_len = 6;
    std::copy(cdb.begin(), cdb.end(), r.srb.cdb);
    entry(&r.srb);
    return r;
  }
};

inline std::int32_t sense_info(const host::SrbExecIo& srb) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(srb.sense[3]) << 24 |
                                   srb.sense[4] << 16 | srb.sense[5] << 8 | srb.sense[6]);
}

}  // namespace kipo::testing_support
