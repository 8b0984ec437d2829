// The Windows host's parts that only its own files and the tests use:
// placement defaults and the batch scripts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostagent/config/profile.h"
#include "hostagent/windows/windows.h"

namespace zel::hostagent {

inline constexpr std::string_view kWindowsEnvScriptName = "zel-node-agent.env.cmd";

// isWindowsHost tells whether this build runs on Windows.
bool isWindowsHost();

// defaultWindowsInstallDir and defaultWindowsStateDir place a node by the
// slug of its name: machine-wide, or in user mode under the trimmed
// LOCALAPPDATA, else the trimmed USERPROFILE's AppData\Local; with neither
// set, machine-wide after all.
std::string defaultWindowsInstallDir(std::string_view nodeName, bool userMode);
std::string defaultWindowsStateDir(std::string_view nodeName, bool userMode);
// binaryArtifactURLs lists the executable's locations: the artifact's own
// list, else every artifact endpoint joined with the file name.
std::vector<std::string> binaryArtifactURLs(const WindowsInstallProfile& profile);

// ---------------------------------------------------------------------------
// Batch scripts.
//
// cmd.exe reads a batch line in two passes: "%" expands variables anywhere
// (even inside double quotes; "%%" gives one "%"), then outside double quotes
// "^" escapes the next character and & | < > end the command. Every text
// written below is encoded for both passes so that what cmd hands over is
// exactly the value. A line break cannot be carried by a batch line: JSON
// spread over lines is written compacted (tokens unchanged), any other value
// with a line break or a NUL byte is refused.

// batchSetValue encodes value for "set NAME=" + value.
base::Result<std::string> batchSetValue(std::string_view value);
// batchQuotedArgument encodes value as one double-quoted program argument:
// quotes and the backslashes before them escaped for the program's argument
// parser, then the cmd encoding above.
base::Result<std::string> batchQuotedArgument(std::string_view value);
// batchQuotedPath double-quotes a path for a batch line; a path holding a
// double quote (never valid on Windows), a control character or invalid
// UTF-8 is refused rather than escaped.
base::Result<std::string> batchQuotedPath(std::string_view path);

// upsertWindowsEnvValue sets key in an environment script (or removes its
// line for an empty value). The first line that, ignoring a trailing "\r",
// surrounding blanks and letter case, starts with "set KEY=" is replaced;
// else the line goes right after "@echo off", or at the end.
base::Result<std::string> upsertWindowsEnvValue(std::string_view script, std::string_view key, std::string_view value);

// windowsEnvScript is the node agent's environment script: "@echo off" and a
// "set" line per variable of its ZEL_* environment, stateDir as the state
// directory.
base::Result<std::string> windowsEnvScript(const WindowsInstallConfig& cfg, std::string_view stateDir);
// windowsRunWrapperScript loads the environment script and runs the node
// agent in the foreground, so the task ends with it.
base::Result<std::string> windowsRunWrapperScript(const WindowsInstallResult& result);
// windowsHostAgentUpdateScript runs this program's update-loop for the node;
// the registry records follow "--fabric-registry-records-json" quoted.
base::Result<std::string> windowsHostAgentUpdateScript(const WindowsInstallResult& result,
                                                       const WindowsInstallConfig& cfg);

}  // namespace zel::hostagent
