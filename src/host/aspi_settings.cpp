// Reading the SCSI manager's sections of the settings file. A key that is
// missing or cannot be read keeps its default, as the profile reader of the
// platform gives a default for a missing key.
#include "host/aspi_settings.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "host/profile.h"

namespace kipo::host {

namespace {

// The operation codes of the command names of FaultN.
struct command_name {
  // The table is searched from the top and compared without case, so "tur" and "TUR" both give
  // 0x00. The two scsi_fault constants are negative and so cannot clash with a real one-byte code.
  const char* name;
  int code;
};
constexpr command_name command_names[] = {
    {"TUR", 0x00},     {"REWIND", 0x01}, {"SENSE", 0x03},   {"LIMITS", 0x05},
    {"READ", 0x08},    {"WRITE", 0x0A},  {"WFM", 0x10},     {"SPACE", 0x11},
    {"INQUIRY", 0x12}, {"MSELECT", 0x15}, {"MSENSE", 0x1A}, {"ANY", scsi_fault::any},
    {"DEVTYPE", scsi_fault::devtype},
};

// Names are tried before numbers. ANY and DEVTYPE can only be reached by name, because the numeric
// path refuses negative values.
std::optional<int> command_code(const std::string& word) {
  for (const command_name& c : command_names)
    if (::strcasecmp(word.c_str(), c.name) == 0) return c.code;
  const auto code = parse_setting_number(word);
  // A number must have at least three characters: "0x08" gives 8, while a bare "8" or "08" gives
  // nothing. The range check keeps the code to one byte, so "256" is refused too.
  if (code && word.size() > 2 && *code >= 0 && *code <= 0xFF) return static_cast<int>(*code);
  return std::nullopt;
}

// Binds one section of one file for repeated lookups. ini is held by reference, so the string must
// outlive the reader; the section name is copied. Each lookup goes through profile_string, which
// reads the file anew.
struct section_reader {
  const std::string& ini;
  std::string section;

  std::optional<std::string> text(const char* key) const { return profile_string(ini, section, key); }
  // The whole value has to be a number: "64k" gives def, just as a missing key does.
  long long number(const char* key, long long def) const {
    const auto t = text(key);
    const auto n = t ? parse_setting_number(*t) : std::nullopt;
    return n ? *n : def;
  }
  bool flag(const char* key, bool def) const {
    const auto t = text(key);
    return t ? parse_setting_flag(*t, def) : def;
  }
  // A missing key compares as false, so callers arrange their tests so that false leads to the
  // default.
  bool is(const char* key, const char* value) const {
    const auto t = text(key);
    return t && ::strcasecmp(t->c_str(), value) == 0;
  }
};

}  // namespace

std::optional<long long> parse_setting_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Only a literal 0x prefix selects base 16; a leading zero does not mean octal, so "010" is ten.
  // A lone "0x" is too short for the prefix, is read as decimal and fails at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const long long n = std::strtoll(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // Refuses overflow, text without digits and trailing characters. end is compared with the
  // position after the prefix, where parsing began.
  if (errno != 0 || end == text.c_str() + (hex ? 2 : 0) || *end != '\0') return std::nullopt;
  return n;
}

bool parse_setting_flag(const std::string& text, bool def) {
  for (const char* yes : {"yes", "true", "on", "1"})
    if (::strcasecmp(text.c_str(), yes) == 0) return true;
  for (const char* no : {"no", "false", "off", "0"})
    if (::strcasecmp(text.c_str(), no) == 0) return false;
  return def;
}

// Reads command, use and kind, then the values. "WRITE 3 sense 0x03 0x0C 0x00" gives command 0x0A,
// nth 3 and values 3, 12, 0. One unreadable part rejects the whole fault, so no half-filled one is
// returned.
std::optional<scsi_fault> parse_scsi_fault(const std::string& text) {
  std::istringstream in(text);
  std::string command, nth, kind;
  if (!(in >> command >> nth >> kind)) return std::nullopt;
  scsi_fault fault;
  const auto code = command_code(command);
  const auto n = parse_setting_number(nth);
  if (!code || !n || *n < 1) return std::nullopt;
  fault.command = *code;
  fault.nth = static_cast<int>(*n);
  // Sense needs three values, the other kinds one; for those, values[1] and values[2] stay zero.
  const int values = ::strcasecmp(kind.c_str(), "sense") == 0 ? 3 : 1;
  if (values == 3) fault.what = scsi_fault::kind::sense;
  else if (::strcasecmp(kind.c_str(), "ha") == 0) fault.what = scsi_fault::kind::ha;
  else if (::strcasecmp(kind.c_str(), "target") == 0) fault.what = scsi_fault::kind::target;
  else if (::strcasecmp(kind.c_str(), "srb") == 0) fault.what = scsi_fault::kind::srb;
  else return std::nullopt;
  for (int i = 0; i < values; ++i) {
    std::string word;
    // A missing word and an unreadable one both end in nullopt. Without 0x a value is decimal:
    // "10" is ten, and "0C" is refused.
    const auto v = in >> word ? parse_setting_number(word) : std::nullopt;
    if (!v || *v < 0 || *v > 0xFF) return std::nullopt;
    fault.values[i] = static_cast<std::uint8_t>(*v);
  }
  return fault;
}

std::optional<aspi_manager_settings> read_manager_settings(const std::string& ini) {
  // An empty [ASPI] section still yields settings, all at their defaults; only its absence yields
  // nothing.
  if (!profile_has_section(ini, "ASPI")) return std::nullopt;
  const section_reader r{ini, "ASPI"};
  aspi_manager_settings s;
  s.adapters = static_cast<int>(r.number("Adapters", 1));
  s.scan_sg = r.flag("ScanSg", false);
  // An empty path passes through settings_relative unchanged, so "no trace" does not turn into the
  // settings directory.
  s.trace = settings_relative(r.text("Trace").value_or(""));
  return s;
}

tape_settings read_tape_settings(const std::string& ini, const std::string& section) {
  const section_reader r{ini, section};
  tape_settings t;
  t.type = static_cast<int>(r.number("Type", 1));
  t.image = settings_relative(r.text("Image").value_or(""));
  t.loaded = r.flag("Loaded", true);
  t.load_at_file = static_cast<int>(r.number("LoadAtFile", 0));
  t.block_size = static_cast<std::uint32_t>(r.number("BlockSize", 0));
  t.min_block = static_cast<std::uint32_t>(r.number("MinBlock", 1));
  t.max_block = static_cast<std::uint32_t>(r.number("MaxBlock", 16777215));
  t.granularity = static_cast<std::uint8_t>(r.number("Granularity", 0));
  t.density = static_cast<std::uint8_t>(r.number("Density", 0));
  std::istringstream list(r.text("Densities").value_or(""));
  // Splits at commas, then at blanks: "0x13, 0x24 0x25" gives 19, 36 and 37 in that order.
  // Unreadable words are left out, and the rest of the list still counts.
  for (std::string word; std::getline(list, word, ',');) {
    // The stream holds its own copy of the text, so the inner loop may reuse word.
    std::istringstream one(word);
    while (one >> word)
      if (const auto n = parse_setting_number(word)) t.densities.push_back(static_cast<int>(*n));
  }
  t.capacity = r.number("Capacity", 0);
  t.early_warning = r.number("EarlyWarning", 0);
  t.early_warning_stop = r.is("EarlyWarningWrite", "stop");
  // Only "reject" turns this off; a missing key or another word leaves it on.
  t.mode_select_pf = !r.is("ModeSelectPF", "reject");
  t.mode_select = r.flag("ModeSelect", true);
  t.mode_sense = r.is("ModeSense", "fail")            ? mode_sense_answer::fail
                 : r.is("ModeSense", "no_descriptor") ? mode_sense_answer::no_descriptor
                                                      : mode_sense_answer::ok;
  t.write_protect = r.flag("WriteProtect", false);
  t.unit_attentions = static_cast<int>(r.number("UnitAttentions", 1));
  return t;
}

std::optional<aspi_device_settings> read_device_settings(const std::string& ini, int adapter,
                                                         int target, int lun) {
  // Adapter 0, target 4, lun 0 gives "ASPI 0:4:0". The name is compared as text, so a heading
  // written with 0:04:0 does not match.
  const std::string section = "ASPI " + std::to_string(adapter) + ":" + std::to_string(target) +
                              ":" + std::to_string(lun);
  if (!profile_has_section(ini, section)) return std::nullopt;
  const section_reader r{ini, section};
  aspi_device_settings d;
  d.backend = r.is("Backend", "sg")     ? backend_kind::sg
              : r.is("Backend", "none") ? backend_kind::none
                                        : backend_kind::tape;
  // The tape keys share the device's section and are read for every backend.
  d.tape = read_tape_settings(ini, section);
  d.device = r.text("Device").value_or("");
  d.channel = static_cast<int>(r.number("Channel", 0));
  d.timeout_ms = static_cast<int>(r.number("Timeout", 0));
  // Fault keys count up from 1 without gaps: with Fault1 and Fault3 present, the loop ends at the
  // missing Fault2. A fault that is present but unreadable is skipped and does not end the count.
  for (int i = 1;; ++i) {
    const auto text = r.text(("Fault" + std::to_string(i)).c_str());
    if (!text) break;
    if (const auto fault = parse_scsi_fault(*text)) d.faults.push_back(*fault);
  }
  return d;
}

}  // namespace kipo::host
