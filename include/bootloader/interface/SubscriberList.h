// An ordered list of ReceiveData handlers, as progress and status events use.
// A handler may be added more than once and is then called once per addition.
// The list takes no lock: subscribe and unsubscribe while no operation runs.
#pragma once

#include <bootloader/comms/ReceiveData.h>

#include <cstddef>
#include <vector>

namespace Bootloader {

// The handler list of the opening comment.
class SubscriberList {
 public:
  // Appends the handler at the end.
  void Subscribe(const Kestrix::Communication::ReceiveData& handler);
  // Removes the most recent addition of the handler; an unknown one changes nothing.
  void UnSubscribe(const Kestrix::Communication::ReceiveData& handler);
  // Calls every handler in list order on this thread, with the same record.
  void Raise(void* sender, const Kestrix::Communication::EventArgs& args) const;

  // The number of additions in the list.
  [[nodiscard]] std::size_t Count() const { return m_handlers.size(); }

 private:
  std::vector<Kestrix::Communication::ReceiveData> m_handlers;
};

}  // namespace Bootloader
