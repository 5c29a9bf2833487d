// Directory reading. FIXME: stubs until the module lands.
#include "dos/msd_dir.h"

namespace kipo {

std::unique_ptr<DIR> opendir(const char*) { return nullptr; }
const dir_entry* readdir(DIR&) { return nullptr; }
void closedir(std::unique_ptr<DIR>) {}

}  // namespace kipo
