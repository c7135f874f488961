// ReceiveData binds const member functions and ones inherited from a base;
// that this file compiles is half of the test.
#include <bootloader/comms/ReceiveData.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using Kestrix::Communication::EventArgs;
using Kestrix::Communication::ReceiveData;

struct Tally {
  mutable int nConstCalls = 0;
  int nCalls = 0;
};

class BaseHandler {
 public:
  void OnEvent(void*, const EventArgs&) { ++m_tally.nCalls; }
  void OnEventConst(void*, const EventArgs&) const { ++m_tally.nConstCalls; }
  virtual void OnVirtual(void*, const EventArgs&) { m_tally.nCalls += 10; }
  virtual ~BaseHandler() = default;

  Tally m_tally;
};

// A second base in front, so the handler's base part does not start where the
// derived object does.
struct Padding {
  virtual ~Padding() = default;
  std::string szPad = "pad";
};

class DerivedHandler : public Padding, public BaseHandler {
 public:
  void OnOwn(void*, const EventArgs&) const { ++m_tally.nConstCalls; }
  void OnVirtual(void*, const EventArgs&) override { m_tally.nCalls += 100; }
};

TEST(ReceiveData, BindsConstAndInheritedMemberFunctions) {
  DerivedHandler derived;
  BaseHandler& base = derived;
  const DerivedHandler& constDerived = derived;
  const EventArgs args{};

  const ReceiveData inheritedViaDerived(&derived, &BaseHandler::OnEvent);
  const ReceiveData inheritedViaBase(&base, &BaseHandler::OnEvent);
  const ReceiveData inheritedNamedOnDerived(&derived, &DerivedHandler::OnEvent);
  EXPECT_EQ(inheritedViaDerived, inheritedViaBase);
  EXPECT_EQ(inheritedNamedOnDerived, inheritedViaBase);

  const ReceiveData constViaConst(&constDerived, &BaseHandler::OnEventConst);
  const ReceiveData constViaBase(&base, &BaseHandler::OnEventConst);
  const ReceiveData constOwn(&constDerived, &DerivedHandler::OnOwn);
  EXPECT_EQ(constViaConst, constViaBase);
  EXPECT_EQ(constOwn, ReceiveData(&derived, &DerivedHandler::OnOwn));

  // Same object, another member function; same function, another object.
  DerivedHandler other;
  EXPECT_FALSE(inheritedViaDerived == constViaBase);
  EXPECT_FALSE(constOwn == constViaConst);
  EXPECT_FALSE(inheritedViaBase == ReceiveData(&other, &BaseHandler::OnEvent));
  EXPECT_FALSE(constOwn == ReceiveData(&other, &DerivedHandler::OnOwn));

  inheritedViaDerived(nullptr, args);
  inheritedViaBase(nullptr, args);
  EXPECT_EQ(derived.m_tally.nCalls, 2);
  constViaConst(nullptr, args);
  constOwn(nullptr, args);
  EXPECT_EQ(derived.m_tally.nConstCalls, 2);
  EXPECT_EQ(other.m_tally.nCalls, 0);

  // A virtual function bound through the base still reaches the override.
  const ReceiveData virtualViaBase(&base, &BaseHandler::OnVirtual);
  EXPECT_EQ(virtualViaBase, ReceiveData(&derived, &BaseHandler::OnVirtual));
  virtualViaBase(nullptr, args);
  EXPECT_EQ(derived.m_tally.nCalls, 102);
}

}  // namespace
