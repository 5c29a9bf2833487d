// SCSI tape through the SCSI manager.
#pragma once

namespace kipo {

// The physical record size and density code used when a tape is opened.
void aspiPhysRec(long size);
void aspiDenCode(long code);

}  // namespace kipo
