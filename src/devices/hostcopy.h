// Copies between host files inside the kernel, for the host file set's bulk
// capabilities: from a member's file into the archive, from the archive into
// an extracted file or a pipe, and between the archive and the new copy of a
// delete. They work on plain descriptors; what the host file set holds
// written behind is settled by its caller first.
#pragma once

#include <cstdint>

#include "devices/devices.h"

namespace kipo {

// Copies up to count bytes from from (at its offset) to to (at its
// position), both positions then after them. Returns the bytes copied; when
// fewer, *error is the errno of the failure or 0 at the end of from.
std::int64_t kernel_copy_in(int from, int to, std::int64_t count, int* error);

// Copies the first count bytes of from to the same offsets of to, leaving
// holes where from has them, and makes to count bytes long. from's position
// stays as it was. False with errno set when the copy failed.
bool kernel_copy_prefix(int from, int to, std::int64_t count);

// Copies count bytes at offset from_offset of from to offset to_offset of
// to; both positions stay. Returns the bytes copied, or -1 when the kernel
// cannot copy between the two files at all.
std::int64_t kernel_copy_between(int from, std::int64_t from_offset, int to,
                                 std::int64_t to_offset, std::int64_t count);

// Copies up to count bytes of from, from offset start on, to to (at its
// position) through a pipe, in whole units of unit bytes, as
// BulkDevice::copy_out says. from's position is not used or changed.
copy_out_result kernel_copy_out(int from, std::int64_t start, int to, std::int64_t count,
                                std::int64_t unit);

}  // namespace kipo
