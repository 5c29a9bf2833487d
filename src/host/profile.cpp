// INI reading for the settings file and the stand-ins' own sections.
#include "host/profile.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <strings.h>
#include <unistd.h>

namespace kipo::host {

namespace {

// Looks up sections and keys by scanning the INI file from the top on each call; nothing of its
// content is kept between calls. Lines and names are trimmed before they are compared, and
// profile_int builds on the text that profile_string finds. The one shared state is the path of
// the settings file, which must be set before settings_relative can resolve against it; the
// lookups take their path from the caller.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
    ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
    --e;
  return s.substr(b, e - b);
}

bool same_name(const std::string& a, const std::string& b) {
  // strcasecmp stops at a NUL; the size test keeps a name holding one from matching its shorter
  // prefix.
  return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string settings_path;  // set_settings_file

}  // namespace

bool profile_has_section(const std::string& path, const std::string& section) {
  if (path.empty())
    return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] != '[')
      continue;
    const auto close = t.find(']');
    // For "[ASPI]" the bracket is at 5, so four characters are taken after the opening one.
    if (close != std::string::npos && same_name(trim(t.substr(1, close - 1)), section))
      return true;
  }
  return false;
}

void set_settings_file(const std::string& path) { settings_path = path; }

const std::string& settings_file() { return settings_path; }

std::string settings_relative(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // With settings in "/etc/kipo/a.ini", "tape.img" becomes "/etc/kipo/tape.img". Settings named
  // without a slash leave the path relative to the current directory.
  const auto slash = settings_path.rfind('/');
  if (slash == std::string::npos) return path;
  return settings_path.substr(0, slash + 1) + path;
}

std::optional<std::string> profile_string(const std::string& path, const std::string& section,
                                          const std::string& key) {
  if (path.empty())
    return std::nullopt;
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::string t = trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#')
      continue;
    if (t[0] == '[') {
      const auto close = t.find(']');
      // Each heading decides afresh, so a section that appears twice is searched in both places. A
      // heading without "]" ends the current section.
      in_section = close != std::string::npos && same_name(trim(t.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section)
      continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos || !same_name(trim(t.substr(0, eq)), key))
      continue;
    std::string value = trim(t.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends. Blanks inside the quotes
    // survive, as trimming came first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

int profile_int(const std::string& path, const std::string& section, const std::string& key,
                int def) {
  const auto value = profile_string(path, section, key);
  if (!value)
    return def;
  const char* text = value->c_str();
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text)
    return def;
  // Out-of-range values are clamped; strtol itself stops at the limits of long.
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return static_cast<int>(n);
}

std::string module_file_name() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return {};
  // readlink writes no terminating NUL, so the length comes from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace kipo::host
