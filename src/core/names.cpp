// The name list. FIXME: stubs until the module lands.
#include "core/names.h"

#include <cstdlib>

namespace kipo {

name_entry* namelist = nullptr;
name_entry* namelast = nullptr;

void name_add(const char*) {}
void name_init(int, char**) {}
const char* name_next(int) { return nullptr; }
void name_close() {}
void name_gather() {}
name_entry* addname(const char*) { return nullptr; }
int name_match(const char*) { return 1; }
void names_notfound() {}
void name_expand() {}
name_entry* name_scan(const char*) { return nullptr; }
const char* name_from_list() { return nullptr; }
void blank_name_list() {}
char* new_name(const char*, const char*) { return nullptr; }
int confirm(const char*, const char*) { return 0; }
char* read_name_from_file(char*&, std::size_t&, FILE*) { return nullptr; }
void names_reset_for_tests() {}

}  // namespace kipo
