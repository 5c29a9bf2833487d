// The date parser. FIXME: stub until the grammar lands.
#include "dates/getdate.h"

namespace kipo {

std::int64_t get_date(const char*, const timeb*) { return -1; }

}  // namespace kipo
