// Exclusions. FIXME: stubs until the module lands.
#include "core/exclude.h"

namespace kipo {

void add_exclude(char*) {}
void add_exclude_file(const char*) {}
int is_regex(const char*) { return 0; }
int check_exclude(const char*) { return 0; }
void exclude_reset_for_tests() {}

}  // namespace kipo
