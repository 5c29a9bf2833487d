// The record buffer over the device table.
#pragma once

#include <cstdint>

namespace kipo {

// The number of the archive record in hand, counted from 0 (the -R prefix).
std::int64_t current_record_number();

}  // namespace kipo
