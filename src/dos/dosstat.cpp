// The DOS host layer. FIXME: stubs until the module lands.
#include "dos/dosstat.h"

namespace kipo {

const dos_attr_row dos_attr_table[9] = {};

void savecwd() {}
int resetcwd() { return 0; }
int dos_chdir(const char*) { return -1; }
int dos_stat(const char* path, struct stat* st) { return ::stat(path, st); }
void dos_fixmodes(const char*, unsigned) {}
void reset_archive(const char*) {}
int get_archive_bit(const char*) { return 0; }
void dos_finduname(char (&field)[32], int) { field[0] = 0; }
void dos_findgname(char (&field)[32], int) { field[0] = 0; }
int mknod(const char*, unsigned, unsigned) { return -1; }
int link(const char*, const char*) { return -1; }
int chown(const char*, int, int) { return 0; }
int geteuid() { return 0; }
int utime(const char*, const struct timespec*) { return -1; }
void dosstat_reset_for_tests() {}

}  // namespace kipo
