// A host project that knows the library only through its installed package.
#include <bootloader/Bootloader.h>

#include <cstdio>

int main() {
  Bootloader::BootloaderSettings settings;
  if (settings.IsUpdateAccessText("anything")) return 1;
  int nCalls = 0;
  Bootloader::SubscriberList list;
  list.Subscribe(Kestrix::Communication::ReceiveData::FromFunction(
      [&nCalls](void*, const Kestrix::Communication::EventArgs&) { ++nCalls; }));
  list.Raise(nullptr, Bootloader::BootloaderStatusEventArgs("hello"));
  std::printf("consumer: %d handler call(s)\n", nCalls);
  return nCalls == 1 ? 0 : 1;
}
