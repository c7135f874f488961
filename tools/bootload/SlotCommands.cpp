// What the commands on the unit's slot table show: info, slots, erase, activate.
#include "Session.h"

#include <string>

namespace Bootload {

using Bootloader::Outcome;

int Session::ShowInfo(const UnitRun& run) {
  const std::string& szHost = run.readings.szHostVersion;
  const std::string& szUnit = run.readings.szUnitVersion;
  if (run.result.Ok() && Human()) {
    Out() << "host:       " << DisplayText(szHost) << "\nbootloader: " << DisplayText(szUnit)
          << std::endl;
  }
  JsonObject json;
  json.String("host", szHost).String("bootloader", szUnit);
  if (!run.result.Ok()) {
    return Fail(run, run.result.eOutcome, "the version query to " + DeviceShown() + " failed",
                json);
  }
  return Finish(Outcome::Ok, json);
}

int Session::ShowSlotTable(const UnitRun& run) {
  JsonObject json;
  if (!run.result.Ok()) return Fail(run, run.result.eOutcome, SlotTableUnread(), json);
  ShowSlots(*run.readings.table, json);
  return Finish(Outcome::Ok, json);
}

int Session::ShowErase(const UnitRun& run) {
  if (!run.result.Ok()) {
    return Fail(run, run.result.eOutcome, SlotShown() + " was not erased", JsonObject());
  }
  if (Human()) Out() << "slot " << m_slot << " erased" << std::endl;
  return Finish(Outcome::Ok, JsonObject());
}

int Session::ShowActivate(const UnitRun& run) {
  const Outcome eOutcome = run.result.eOutcome;
  switch (run.result.eStep) {
    case FailedStep::Table:
      return Fail(run, eOutcome, SlotTableUnread(), JsonObject());
    case FailedStep::Guard:
      m_console.Error(
          SlotShown() + " holds no image; not made the running one (--force to do it anyway)",
          eOutcome);
      return Finish(eOutcome, JsonObject());
    default:
      break;
  }
  if (!run.result.Ok()) {
    return Fail(run, eOutcome, SlotShown() + " was not made the running one", JsonObject());
  }
  if (Human()) Out() << "slot " << m_slot << " now runs" << std::endl;
  return Finish(Outcome::Ok, JsonObject());
}

}  // namespace Bootload
