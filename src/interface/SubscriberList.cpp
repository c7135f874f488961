#include <bootloader/interface/SubscriberList.h>

#include <algorithm>

namespace Bootloader {

void SubscriberList::Subscribe(const Kestrix::Communication::ReceiveData& handler) {
  m_handlers.push_back(handler);
}

void SubscriberList::UnSubscribe(const Kestrix::Communication::ReceiveData& handler) {
  const auto it = std::find(m_handlers.rbegin(), m_handlers.rend(), handler);
  if (it != m_handlers.rend()) m_handlers.erase(std::next(it).base());
}

void SubscriberList::Raise(void* sender, const Kestrix::Communication::EventArgs& args) const {
  if (m_handlers.empty()) return;
  // A handler may unsubscribe itself while it runs; call the list as it stood.
  const std::vector<Kestrix::Communication::ReceiveData> handlers = m_handlers;
  for (const auto& handler : handlers) handler(sender, args);
}

}  // namespace Bootloader
