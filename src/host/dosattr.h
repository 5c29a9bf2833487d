// DOS attributes on a Linux file system, kept in the extended attribute
// user.DOSATTRIB as "0x" and the attribute bits in hexadecimal.
#pragma once

namespace kipo::host {

// The attribute bits of path, 0 when it has none; -1 when path cannot be
// reached (errno tells why).
int get_dos_attributes(const char* path);

// Stores the attribute bits in plain text form; 0, or -1 with errno.
int set_dos_attributes(const char* path, int attributes);

}  // namespace kipo::host
