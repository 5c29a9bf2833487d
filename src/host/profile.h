// The profile-file reader: INI files with [sections] and key=value lines.
// Section and key names compare without regard to case; the first match
// wins. Values run from after "=" to the end of the line, with surrounding
// blanks removed and one pair of enclosing double quotes dropped.
#pragma once

#include <optional>
#include <string>

namespace kipo::host {

// The value of key in section of the file at path, or nothing when the file,
// the section or the key is missing.
std::optional<std::string> profile_string(const std::string& path, const std::string& section,
                                          const std::string& key);

// The integer at the start of the value (decimal, optional sign), or def when
// the key is missing or the value does not begin with a number.
int profile_int(const std::string& path, const std::string& section, const std::string& key,
                int def);

// Whether the file at path has the section (a section without keys counts).
bool profile_has_section(const std::string& path, const std::string& section);

// The settings file that the program found at start-up (empty: none). The
// stand-ins of the devices read their own sections of it.
void set_settings_file(const std::string& path);
const std::string& settings_file();

// A path named in the settings file: relative paths are taken from the
// directory of the settings file, so that a device keeps its file when the
// program changes directory (-C) before it opens the archive.
std::string settings_relative(const std::string& path);

// The path of the running executable, empty if it cannot be found.
std::string module_file_name();

}  // namespace kipo::host
