// Entry points of commands that are not built yet.
#include "archive/buffer.h"

namespace kipo {

std::int64_t current_record_number() { return 0; }

}  // namespace kipo
