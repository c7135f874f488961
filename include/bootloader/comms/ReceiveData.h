// ReceiveData: the callback type of reception, progress and status events.
//
// A callback takes the sender (the device or bootloader that raised the event)
// and the event argument. It is made by binding a member function to an object;
// two callbacks bound to the same function of the same object compare equal, so
// a handler can be unsubscribed with a freshly made copy. A free function or a
// lambda can be wrapped too: its identity is the ReceiveData made from it (and
// every copy of that one), which the caller keeps to unsubscribe.
#pragma once

#include <bootloader/comms/EventArgs.h>

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace Kestrix::Communication {

// A callback: an object's method or a function, with an identity by which it
// is unsubscribed (see the opening comment).
class ReceiveData {
 public:
  // The form of every callback: the sender (device or bootloader) and the record.
  using Function = std::function<void(void* sender, const EventArgs& args)>;

  // An empty callback: calling it does nothing, it equals only other empty ones.
  ReceiveData() = default;

  // Binds `method` to `object`. The object must outlive every subscription.
  // The method may be const and may be inherited from a public base; the
  // identity is then that of the base part, so binding it through the derived
  // object or through the base object gives equal callbacks.
  //@{
  template <class T, class B>
  requires std::is_convertible_v<T*, B*> ReceiveData(T* object,
                                                     void (B::*method)(void*, const EventArgs&)) {
    Bind(static_cast<B*>(object), method);
  }
  template <class T, class B>
  requires std::is_convertible_v<T*, const B*> ReceiveData(
      T* object, void (B::*method)(void*, const EventArgs&) const) {
    Bind(static_cast<const B*>(object), method);
  }
  //@}

  // Wraps a free function or lambda; the identity is this ReceiveData.
  static ReceiveData FromFunction(Function fn) {
    ReceiveData r;
    r.m_token = std::make_shared<char>(0);
    r.m_fn = std::move(fn);
    return r;
  }

  // Calls the bound method or function; an empty callback does nothing.
  void operator()(void* sender, const EventArgs& args) const {
    if (m_fn) m_fn(sender, args);
  }

  // True for a callback that binds nothing.
  [[nodiscard]] bool IsEmpty() const { return !m_fn; }

  // Equal when both bind the same method of the same object (or are the same
  // wrapped function, or both empty).
  friend bool operator==(const ReceiveData& a, const ReceiveData& b) {
    if (a.m_token || b.m_token) return a.m_token == b.m_token;
    return a.m_object == b.m_object && a.m_methodType == b.m_methodType &&
           std::memcmp(a.m_methodBytes, b.m_methodBytes, sizeof(a.m_methodBytes)) == 0;
  }

 private:
  template <class C, class M>
  void Bind(C* pObject, M method) {
    static_assert(sizeof(method) <= sizeof(m_methodBytes));
    m_fn = [pObject, method](void* sender, const EventArgs& args) {
      (pObject->*method)(sender, args);
    };
    m_object = pObject;
    m_methodType = typeid(method);
    std::memcpy(m_methodBytes, &method, sizeof(method));
  }

  Function m_fn;
  // Identity of a bound member function: object, member pointer type and bytes.
  const void* m_object = nullptr;
  std::type_index m_methodType = typeid(void);
  alignas(void*) unsigned char m_methodBytes[2 * sizeof(void*) + sizeof(void*)] = {};
  // Identity of a wrapped function: shared by the copies of one ReceiveData.
  std::shared_ptr<char> m_token;
};

}  // namespace Kestrix::Communication
