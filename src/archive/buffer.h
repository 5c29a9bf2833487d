// The record buffer over the device table.
#pragma once

#include <cstdint>

namespace kipo {

// The number of the archive record in hand, counted from 0 (the -R prefix).
std::int64_t current_record_number();

}  // namespace kipo

namespace kipo {

// The volume-number file of --volno-file: read before the command, written after.
void init_volume_number();
void closeout_volume_number();

}  // namespace kipo
