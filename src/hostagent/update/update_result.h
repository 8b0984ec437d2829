// The outcome of one update attempt, whichever host manager made it.
#pragma once

#include <string>

namespace zel::hostagent {

// UpdateResult is returned with or without an error; what each manager sets is
// documented where it fills it. Empty when the request could not be resolved or
// the plan could not be fetched.
struct UpdateResult {
  std::string Action{};
  std::string Reason{};
  std::string TargetVersion{};
  std::string ContainerName{};
  std::string PreviousImageID{};
  std::string NewImage{};
  std::string ContainerID{};
  bool Loaded = false;
  bool Replaced = false;
  bool RolledBack = false;
  bool RestartNeeded = false;
  // AlreadyRunning is set when the plan's artifact already ran, so nothing
  // was replaced.
  bool AlreadyRunning = false;
  // StateError is set when the attempt succeeded but its outcome could not
  // be stored; the node agent runs the new version all the same.
  std::string StateError{};
  // Repaired tells, in one line, what the attempt put right of an earlier
  // interrupted one before it began; empty when there was nothing.
  std::string Repaired{};
};

}  // namespace zel::hostagent
