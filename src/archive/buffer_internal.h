// State that the record buffer's two files share and no other module uses.
#pragma once

#include <cstdint>

namespace kipo {

extern std::int64_t last_read_bytes;  // bytes of the block read last (short blocks)

}  // namespace kipo
