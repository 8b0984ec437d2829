// The texts systemd reads on a Linux host: environment files and units. Two
// different readers, two different quotings: an environment file expands
// nothing, a unit expands "%" specifiers (and "$" in ExecStart=).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "hostagent/config/internal.h"
#include "hostagent/linux/internal.h"
#include "hostagent/services/internal.h"

namespace zel::hostagent {
namespace {

using base::Error;
using base::TrimSpace;
using base::ValidUTF8;

bool hasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool validEnvName(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// unitValueText checks a free text that goes after "Key=" on one unit line
// (a description) and doubles "%". A line break would start a new directive,
// a final backslash would join the next line, and systemd drops lines that
// are not UTF-8.
base::Result<std::string> unitValueText(std::string_view value, std::string_view what) {
  if (hasControl(value) || !ValidUTF8(value) || (!value.empty() && value.back() == '\\')) {
    return Error::New(std::string(what) + " " + base::QuoteGo(value) +
                      " cannot be written into a systemd unit (control character, invalid UTF-8 or final "
                      "backslash)");
  }
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// execStartLine joins a command line for ExecStart=. The service quoting
// doubles "%" and "$" in every word, but systemd expands variables only in
// the arguments, not in the executable's path, so there "$$" would stay two
// characters and the executable would not be found. A NUL cannot be carried,
// and systemd drops a line that is not UTF-8.
base::Result<std::string> execStartLine(const std::vector<std::string>& command) {
  for (const std::string& arg : command) {
    if (arg.find('\0') != std::string::npos || !ValidUTF8(arg)) {
      return Error::New("command argument " + base::QuoteGo(arg) +
                        " cannot be written into a systemd unit (NUL byte or invalid UTF-8)");
    }
  }
  if (command.empty()) return Error::New("empty command line for a systemd unit");
  std::string path = systemdQuote(command.front());
  // Every "$" of the path came out doubled; undo exactly that.
  for (size_t pos = 0; (pos = path.find("$$", pos)) != std::string::npos; ++pos) path.erase(pos, 1);
  const std::vector<std::string> args(command.begin() + 1, command.end());
  return "ExecStart=" + path + (args.empty() ? "" : " " + systemdJoin(args)) + "\n";
}

struct UnitParts {
  std::string description;
  std::string after;
  std::string envPath;
  std::string execStart;  // the whole ExecStart= line
  int restartSec = 10;
};

base::Result<std::string> buildUnit(const UnitParts& p) {
  auto description = unitValueText(p.description, "node name");
  if (!description.ok()) return description.error();
  auto envFile = unitEnvironmentFileValue(p.envPath);
  if (!envFile.ok()) return envFile.error();
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + *description + "\n";
  text += "After=" + p.after + "\n";
  text += "Wants=network-online.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "EnvironmentFile=" + *envFile + "\n";
  text += p.execStart;
  text += "Restart=always\n";
  text += "RestartSec=" + std::to_string(p.restartSec) + "\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// envEntryExtraLines counts the lines after lines[first] that belong to the
// entry whose value starts at column valueAt, read the way systemd reads an
// environment file: a newline inside double or single quotes, or after a
// backslash, does not end the value.
size_t envEntryExtraLines(const std::vector<std::string>& lines, size_t first, size_t valueAt) {
  enum { kPlain, kDouble, kSingle } state = kPlain;
  bool escaped = false;
  for (size_t n = first; n < lines.size(); ++n) {
    const std::string& l = lines[n];
    for (size_t k = n == first ? valueAt : 0; k < l.size(); ++k) {
      const char c = l[k];
      if (escaped) {
        escaped = false;
        continue;
      }
      if (state != kSingle && c == '\\') {
        escaped = true;
      } else if (state == kPlain && c == '"') {
        state = kDouble;
      } else if (state == kPlain && c == '\'') {
        state = kSingle;
      } else if ((state == kDouble && c == '"') || (state == kSingle && c == '\'')) {
        state = kPlain;
      }
    }
    // The newline ending this line: an escaped one joins the next line.
    if (escaped) {
      escaped = false;
      continue;
    }
    if (state == kPlain) return n - first;
  }
  return lines.size() - 1 - first;
}

std::vector<std::string> splitLines(std::string_view payload) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = payload.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(payload.substr(start));
      break;
    }
    lines.emplace_back(payload.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

base::Result<std::string> envFileQuote(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return Error::New("environment value cannot hold a NUL byte");
  }
  // systemd refuses the whole file (and the unit does not start) when one
  // value is not UTF-8.
  if (!ValidUTF8(value)) return Error::New("environment value must be valid UTF-8");
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Result<std::string> envFileLine(std::string_view key, std::string_view value) {
  if (!validEnvName(key)) {
    return Error::New("environment variable name " + base::QuoteGo(key) + " is not valid");
  }
  auto quoted = envFileQuote(value);
  // The value may be the join token: the error names only the variable.
  if (!quoted.ok()) return quoted.error().Wrap("environment variable " + std::string(key));
  return std::string(key) + "=" + *quoted + "\n";
}

base::Result<std::string> linuxEnvFile(const LinuxInstallConfig& cfg, std::string_view stateDir) {
  std::string text;
  for (const std::string& entry : NodeAgentEnvWithStateDir(stateDir, cfg.RuntimeConfig)) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto line = envFileLine(std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
    if (!line.ok()) return line.error();
    text += *line;
  }
  return text;
}

base::Result<std::string> linuxHostAgentUpdaterEnvFile(const LinuxInstallConfig& cfg) {
  const std::string records = TrimSpace(cfg.RuntimeConfig.FabricRegistryRecordsJSON);
  if (records.empty()) return std::string();
  return envFileLine("ZEL_FABRIC_REGISTRY_RECORDS_JSON", records);
}

base::Result<std::string> unitEnvironmentFileValue(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Error::New("environment file path " + base::QuoteGo(path) + " must be absolute");
  }
  if (hasControl(path) || !ValidUTF8(path) || TrimSpace(path) != path) {
    return Error::New("environment file path " + base::QuoteGo(path) +
                      " cannot be written into a systemd unit (control character, invalid UTF-8 or surrounding "
                      "white space)");
  }
  std::string out;
  for (char c : path) {
    // systemd expands specifiers in the value and then globs it.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string> linuxNodeAgentUnit(const LinuxInstallResult& result) {
  auto exec = execStartLine({result.NodeAgentPath});
  if (!exec.ok()) return exec.error();
  return buildUnit({.description = "ZEL node-agent " + result.NodeName,
                    .after = "network-online.target",
                    .envPath = result.EnvPath,
                    .execStart = *exec,
                    .restartSec = 10});
}

base::Result<std::string> linuxHostAgentUpdaterUnit(const LinuxInstallResult& result,
                                                    const std::vector<std::string>& command) {
  auto exec = execStartLine(command);
  if (!exec.ok()) return exec.error();
  return buildUnit({.description = "ZEL host-agent updater for " + result.NodeName,
                    .after = "network-online.target " + result.UnitName,
                    .envPath = result.UpdaterEnvPath,
                    .execStart = *exec,
                    .restartSec = 30});
}

base::Result<std::string> upsertEnvFileValue(std::string_view payload, std::string_view key, std::string_view value) {
  std::string replacement;
  if (!value.empty()) {
    auto line = envFileLine(key, value);
    if (!line.ok()) return line.error();
    replacement = std::move(*line);
    replacement.pop_back();  // the lines are joined with "\n" below
  } else if (!validEnvName(key)) {
    return Error::New("environment variable name " + base::QuoteGo(key) + " is not valid");
  }
  std::vector<std::string> lines = splitLines(payload);
  const std::string prefix = std::string(key) + "=";
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::HasPrefix(TrimSpace(line), prefix)) continue;
    // A quoted value may go on over several lines; all of them are the
    // entry, or the left-over lines would become entries of their own.
    const size_t last = i + envEntryExtraLines(lines, i, lines[i].find(prefix) + prefix.size());
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(last, lines.size() - 1)) + 1);
    if (value.empty()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      lines[i] = replacement;
    }
    found = true;
    break;
  }
  if (!found) {
    if (value.empty()) return std::string(payload);
    lines.push_back(replacement);
  }
  return base::Join(lines, "\n");
}

base::Result<std::string> ensureSystemdEnvironmentFile(std::string_view unit, std::string_view envPath) {
  const std::string path = TrimSpace(envPath);
  if (path.empty() || unit.find("EnvironmentFile=") != std::string_view::npos) return std::string(unit);
  auto value = unitEnvironmentFileValue(path);
  if (!value.ok()) return value.error();
  const std::string line = "EnvironmentFile=" + *value + "\n";
  std::vector<std::string> lines = splitLines(unit);
  // After the first "Type=simple" line, else after the first "[Service]".
  for (std::string_view anchor : {"Type=simple", "[Service]"}) {
    size_t offset = 0;
    for (const std::string& l : lines) {
      offset += l.size() + 1;
      std::string_view bare = l;
      while (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
      if (TrimSpace(bare) != anchor) continue;
      std::string out(unit);
      if (offset > out.size()) {
        // The anchor is the last line and has no newline of its own.
        out += "\n";
        offset = out.size();
      }
      out.insert(offset, line);
      return out;
    }
  }
  return std::string(unit);
}

}  // namespace zel::hostagent
