// What the service commands print.
#include "hostagent/services/internal.h"

namespace zel::hostagent {

// A dry run prints the three unit texts back to back, and units that were not asked for add
// nothing. Otherwise it prints one key=value line, where the names of units not asked for are
// empty.
std::string installUpdaterOutput(const UpdateServiceResult& result, bool dryRun) {
  if (dryRun) return result.Unit + result.SelfUnit + result.MonitorUnit;
  return "updater_service=" + result.UnitName + " unit=" + result.UnitPath + " binary=" + result.BinaryPath +
         " started=" + (result.Started ? "true" : "false") + " self_updater=" + result.SelfUnitName +
         " monitor_service=" + result.MonitorUnitName + "\n";
}

// Unlike installUpdaterOutput, this leaves out the self-updater unit, both here and in the result
// line.
std::string installServiceDryRunText(const UpdateServiceResult& result) { return result.Unit + result.MonitorUnit; }

std::string installServiceResultLine(const UpdateServiceResult& result) {
  return "updater_service=" + result.UnitName + " unit=" + result.UnitPath + " binary=" + result.BinaryPath +
         " started=" + (result.Started ? "true" : "false") + " monitor_service=" + result.MonitorUnitName + "\n";
}

}  // namespace zel::hostagent
