#include "Errors.h"

#include "Messages.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/Bootloader_Base.h>

namespace Bootload {

using Bootloader::Outcome;

StopReason StopReasonOf(const std::exception_ptr& error) {
  StopReason reason;
  try {
    std::rethrow_exception(error);
  } catch (const UsageError& e) {
    reason.eReason = e.eReason;
    reason.szText = e.what();
    reason.bUsage = true;
  } catch (const OpenError& e) {
    reason.eReason = e.eReason;
    reason.szText = e.what();
  } catch (const ImageRefused& e) {
    reason.eReason = e.eReason;
    reason.szText = e.what();
    reason.eStage = Stage::Operation;
  } catch (const Kestrix::Communication::DeviceError& e) {
    reason.eReason = Outcome::DeviceError;
    reason.szText = WithoutClassNames(e.what());
  } catch (const Bootloader::ImageFileError& e) {
    reason.eReason = Outcome::ImageInvalid;
    reason.szText = WithoutClassNames(e.what());
  } catch (const std::exception& e) {
    reason.szText = "unexpected error: " + WithoutClassNames(e.what());
    reason.bUnexpected = true;
  }
  return reason;
}

int ExitStatusOf(const StopReason& reason) {
  if (reason.bUsage) return kExitUsage;
  if (!reason.eReason) return kExitFailed;
  return ExitCodeFor(*reason.eReason, reason.eStage);
}

JsonObject ErrorMembers(std::optional<Outcome> eReason, const std::string& szError) {
  JsonObject json;
  json.OptionalString("reason", eReason ? std::optional(ReasonText(*eReason)) : std::nullopt)
      .String("error", szError);
  return json;
}

}  // namespace Bootload
