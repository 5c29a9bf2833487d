// SCSI tape through the SCSI manager: the driver set of "/dev/ct" (the
// rewinding tape) and "/dev/nrct" (the non-rewinding tape). Opening finds
// the manager and the device named by TAPEID, checks that it is a streamer
// and sets its block size and density; each read or write is one SCSI READ
// or WRITE of one archive block; closing writes a filemark and rewinds.
#pragma once

#include <cstdint>

namespace kipo {

// Driver state, one tape at a time.
extern int adapter_id, scsi_tape_id, lun_id;  // from TAPEID
extern int tape_fd;                // the handle given out for the tape; -1 after a host file
extern std::int64_t tape_pos;      // bytes read and written since open, or the last seek
extern int tape_writing;           // opened for writing
extern int tape_eom;               // a write met the end of the medium
extern int tape_norewind;          // opened as /dev/nrct
extern int tape_filemark;          // a read met the filemark that ends this tape file
extern std::uint8_t tape_sense[14];  // sense of the last failed READ, WRITE or WRITE FILEMARKS
extern long phys_recsize;          // --physrecsz; 0 variable-block mode
extern int density_code;           // --density; 0 the device's default

// The physical record size and density code used when a tape is opened
// (--physrecsz, --density), called while the options are parsed.
void aspiPhysRec(long size);
void aspiDenCode(long code);

// The driver entries (devices/devices.h gives their contracts). Any handle
// other than tape_fd is passed to the host file functions.
int aspiopen(const char* name, int flags, int mode);
int aspicreat(const char* name, int mode);
long aspiread(int handle, char* buffer, long count);
long aspiwrite(int handle, const char* buffer, long count);
int aspiclose(int handle);
std::int64_t aspilseek(int handle, std::int64_t offset, int whence);

// The driver's error code of a finished SCSI request: 0 for success (also a
// recovered error), else the negative code of the driver's code table,
// from the SRB status, the host adapter status, the target status and the
// 14 bytes of sense.
int aspierr(std::uint8_t srb_status, std::uint8_t ha_status, std::uint8_t target_status,
            const std::uint8_t* sense);
// The error code of a get-device-type request that did not end with SRB
// status 1: -5 .. -8 for the statuses that ASPI names, else -3.
int devtype_error(std::uint8_t srb_status);

// Forgets the driver state and the options (unit tests).
void aspi_reset_for_tests();

}  // namespace kipo
