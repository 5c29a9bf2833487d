// The SCSI manager's stand-in: addressing of the request blocks, dispatch
// to the device at the address, the faults the settings inject, and the
// trace. A request is run to its end before the entry point returns, and
// the SRB status is written last, so that a caller polling it as the DOS
// manager is polled sees the request done.
#include "host/aspi_host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>

#include "host/aspi_settings.h"
#include "host/profile.h"
#include "host/sg_pass.h"
#include "host/tape_emu.h"

namespace kipo::host {

namespace {

using address = std::tuple<int, int, int>;

struct device {
  aspi_device_settings settings;
  std::unique_ptr<tape_drive> tape;  // Backend = tape
  std::unique_ptr<sg_device> sg;     // Backend = sg, or found by ScanSg
  std::map<int, int> uses;           // operation code (or devtype) -> uses so far
  int any_uses = 0;
};

constexpr int manager_handle = 1;

aspi_manager_settings manager;            // of the last open
std::map<address, std::unique_ptr<device>> devices;  // powered on
std::string trace_path;                   // the trace open, if any
FILE* trace = nullptr;

void open_trace(const std::string& path) {
  if (path == trace_path && (trace || path.empty())) return;
  if (trace) std::fclose(trace);
  trace = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
  trace_path = path;
}

void trace_bytes(const std::uint8_t* bytes, int count) {
  for (int i = 0; i < count; ++i) std::fprintf(trace, " %02x", bytes[i]);
}

// The device at the address, powered on at its first use; null when nobody
// answers there.
device* device_at(int adapter, int target, int lun) {
  const address at{adapter, target, lun};
  if (auto it = devices.find(at); it != devices.end()) return it->second.get();
  auto found = read_device_settings(settings_file(), adapter, target, lun);
  auto d = std::make_unique<device>();
  if (found) d->settings = *found;
  if (found && d->settings.backend == backend_kind::tape) {
    d->tape = std::make_unique<tape_drive>();
    d->tape->configure(d->settings.tape, true);
  } else if ((found && d->settings.backend == backend_kind::sg) || (!found && manager.scan_sg)) {
    d->sg = sg_device::select(d->settings.device, adapter, d->settings.channel, target, lun);
    if (!d->sg) return nullptr;
    d->sg->set_timeout(d->settings.timeout_ms);
  } else {
    return nullptr;
  }
  return devices.emplace(at, std::move(d)).first->second.get();
}

// SRB status of the address checks: 0 when a device answers there.
std::uint8_t address_status(int adapter, int target, int lun, device** out) {
  if (target > 7 || lun > 7) return srb_invalid;
  if (adapter >= manager.adapters) return srb_bad_adapter;
  *out = device_at(adapter, target, lun);
  return *out ? 0 : srb_no_device;
}

// The fault that answers this use of command, counted before the lookup.
const scsi_fault* fault_for(device& d, int command) {
  const int use = ++d.uses[command];
  const int any_use = command == scsi_fault::devtype ? 0 : ++d.any_uses;
  for (const scsi_fault& f : d.settings.faults) {
    if (f.command == command && f.nth == use) return &f;
    if (f.command == scsi_fault::any && command != scsi_fault::devtype && f.nth == any_use)
      return &f;
  }
  return nullptr;
}

void get_type(SrbGetType& srb) {
  device* d = nullptr;
  std::uint8_t status = address_status(srb.ha_id, srb.target, srb.lun, &d);
  std::uint8_t type = 0;
  if (status == 0) {
    const scsi_fault* f = fault_for(*d, scsi_fault::devtype);
    if (f && f->what == scsi_fault::kind::srb) {
      status = f->values[0];
    } else if (d->tape) {
      // As a DOS manager answers from its scan at start-up: no command.
      status = srb_done;
      type = static_cast<std::uint8_t>(d->tape->type());
    } else {
      const int answer = d->sg->device_type();
      status = answer < 0 ? srb_no_device : srb_done;
      type = static_cast<std::uint8_t>(answer < 0 ? 0 : answer);
    }
  }
  srb.device_type = type;
  if (trace) {
    std::fprintf(trace, "%d:%d:%d devtype srb %02x type %02x\n", srb.ha_id, srb.target, srb.lun,
                 status, type);
    std::fflush(trace);
  }
  *const_cast<volatile std::uint8_t*>(&srb.status) = status;
}

// Runs the command at the device, or the fault that replaces it.
scsi_result run_at(device& d, SrbExecIo& srb) {
  data_port port{.data = srb.data,
                 .length = srb.data_len,
                 .in = (srb.flags & srb_dir_in) != 0,
                 .out = (srb.flags & srb_dir_out) != 0};
  const scsi_fault* f = fault_for(d, srb.cdb[0]);
  scsi_result r;
  if (f && f->what == scsi_fault::kind::srb) {
    r.srb = f->values[0];
    return r;
  }
  if (f && f->what == scsi_fault::kind::ha) {
    r = {.srb = srb_error, .ha = f->values[0]};
    return r;
  }
  if (f && f->what == scsi_fault::kind::target) {
    r = {.srb = srb_error, .target = f->values[0]};
    return r;
  }
  // A recovered error runs the command and then reports; any other sense
  // key replaces it.
  if (!f || f->values[0] == 1) {
    if (d.tape) {
      const scsi_outcome o = d.tape->execute(srb.cdb, port);
      r.target = o.target_status;
      std::memcpy(r.sense, o.sense, sizeof r.sense);
      r.srb = port.overrun ? srb_error : o.target_status ? srb_error : srb_done;
      if (port.overrun) r = {.srb = srb_error, .ha = ha_overrun};
    } else {
      r = d.sg->execute(srb.cdb, port);
    }
  }
  if (f) {
    r = {.srb = srb_error, .target = target_check};
    r.sense[0] = 0x70;
    r.sense[2] = f->values[0];
    r.sense[7] = 10;
    r.sense[12] = f->values[1];
    r.sense[13] = f->values[2];
  }
  return r;
}

void exec_io(SrbExecIo& srb) {
  device* d = nullptr;
  scsi_result r;
  r.srb = srb.cdb_len != 6 ? srb_invalid : address_status(srb.ha_id, srb.target, srb.lun, &d);
  if (r.srb == 0) r = run_at(*d, srb);
  srb.ha_status = r.ha;
  srb.target_status = r.target;
  if (r.target == target_check) std::memcpy(srb.sense, r.sense, sizeof srb.sense);
  if (trace) {
    std::fprintf(trace, "%d:%d:%d cdb", srb.ha_id, srb.target, srb.lun);
    trace_bytes(srb.cdb, 6);
    std::fprintf(trace, " flags %02x len %u srb %02x ha %02x target %02x", srb.flags,
                 static_cast<unsigned>(srb.data_len), r.srb, r.ha, r.target);
    if (r.target == target_check) {
      std::fputs(" sense", trace);
      trace_bytes(srb.sense, 14);
    }
    std::fputc('\n', trace);
    std::fflush(trace);
  }
  *const_cast<volatile std::uint8_t*>(&srb.status) = r.srb;
}

void entry(SrbHeader* header) {
  switch (header->command) {
    case 1: return get_type(*static_cast<SrbGetType*>(header));
    case 2: return exec_io(*static_cast<SrbExecIo*>(header));
    default: *const_cast<volatile std::uint8_t*>(&header->status) = srb_invalid;
  }
}

}  // namespace

int aspi_host_open() {
  const auto found = read_manager_settings(settings_file());
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  manager = *found;
  open_trace(manager.trace);
  // The tape driver opens the manager at every tape open: a tape changed
  // since (another image file) is loaded now.
  for (auto& [at, d] : devices) {
    if (!d->tape) continue;
    const auto [adapter, target, lun] = at;
    if (const auto s = read_device_settings(settings_file(), adapter, target, lun)) {
      d->settings.tape = s->tape;
      d->settings.faults = s->faults;
      d->tape->configure(s->tape, false);
    }
  }
  return manager_handle;
}

AspiEntry aspi_host_entry(int handle) { return handle == manager_handle ? entry : nullptr; }

int aspi_host_close(int handle) {
  if (handle != manager_handle) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

void aspi_host_reset() {
  devices.clear();
  manager = {};
  open_trace({});
}

}  // namespace kipo::host
