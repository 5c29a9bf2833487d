// Shell-pattern matching. FIXME: stub until the module lands.
#include "core/fnmatch.h"

namespace kipo {

int fnmatch(const char*, const char*, int) { return FNM_NOMATCH; }

}  // namespace kipo
