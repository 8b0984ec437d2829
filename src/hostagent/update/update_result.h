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
};

}  // namespace zel::hostagent
