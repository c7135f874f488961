#include <bootloader/comms/DeviceError.h>

#include <cstring>

namespace Kestrix::Communication {

DeviceError::DeviceError(const std::string& szWhat, int nOsError)
    : std::runtime_error(szWhat + ": " + std::strerror(nOsError)), m_nOsError(nOsError) {}

}  // namespace Kestrix::Communication
