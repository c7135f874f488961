/*
 * Joins the caller's text with the system message for nOsError and keeps the number itself.
 */
#include <bootloader/comms/DeviceError.h>

#include <system_error>

namespace Kestrix::Communication {

DeviceError::DeviceError(const std::string& szWhat, int nOsError)
    : std::runtime_error(szWhat + ": " + std::generic_category().message(nOsError)),
      m_nOsError(nOsError) {}

}  // namespace Kestrix::Communication
