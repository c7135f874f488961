#include <bootloader/interface/BootloaderEventArgs.h>

namespace Bootloader {

const BootloaderStatusEventArgs* StatusEventOf(const Kestrix::Communication::EventArgs& args) {
  return dynamic_cast<const BootloaderStatusEventArgs*>(&args);
}

const BootloaderProgressEventArgs* ProgressEventOf(const Kestrix::Communication::EventArgs& args) {
  return dynamic_cast<const BootloaderProgressEventArgs*>(&args);
}

}  // namespace Bootloader
