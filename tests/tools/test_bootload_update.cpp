// update-bootloader through the tool, in process so that the run can be given
// a test access text, against an emulated packet unit on UDP: the key from a
// file (with LF or CRLF) or stdin, a wrong key, and a Ctrl-C during the update.
#include "e2e/UnitOnLink.h"
#include "emulator/PacketUnit.h"
#include "support/CraftedImages.h"
#include "support/SRecordBuilder.h"

#include "Bootload.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace E = Bootloader::Emulator;
using BootloaderE2e::ELink;
using BootloaderE2e::UnitOnLink;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::TempFile;

namespace {

// The same value is handed to the run as its test access text and written into the key files and
// stdin, so a key that is read correctly matches.
const std::string kszKey = "UpdateKeyForToolTests0123456789AB";

// The tool's stderr, kept whole; once it holds `szTrigger`, one Ctrl-C byte
// goes to the interrupt pipe, as the program's signal thread would send it.
class ErrBuffer : public std::streambuf {
 public:
  // `nInterruptFd` is the write end of the pipe and stays owned by the caller, which closes it. An
  // empty trigger turns the Ctrl-C off.
  ErrBuffer(std::string szTrigger, int nInterruptFd)
      : m_szTrigger(std::move(szTrigger)), m_nInterruptFd(nInterruptFd) {}
  // Returns a copy made under the lock, so a write from another thread cannot change the text
  // while it is being read.
  std::string Text() {
    std::lock_guard lock(m_mutex);
    return m_sz;
  }

 protected:
  // No put area is set up, so a character put on its own arrives here. It goes through `xsputn` so
  // that the trigger check sees it too. For eof nothing is stored, and `not_eof` reports success.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  // The search covers the whole text kept so far, not just the new piece, because the trigger may
  // arrive split over several writes, such as "prog" and then "ress ".
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard lock(m_mutex);
    m_sz.append(p, static_cast<std::size_t>(n));
    // Once found, the trigger stays in `m_sz`, so without `m_bSent` every later write would send
    // another Ctrl-C.
    if (!m_bSent && !m_szTrigger.empty() && m_sz.find(m_szTrigger) != std::string::npos) {
      m_bSent = true;
      // The byte's value is the signal number itself, SIGINT.
      const char c = SIGINT;
      [[maybe_unused]] const auto nWritten = ::write(m_nInterruptFd, &c, 1);
    }
    return n;
  }

 private:
  std::mutex m_mutex;
  std::string m_sz;
  const std::string m_szTrigger;
  const int m_nInterruptFd;
  bool m_bSent = false;
};

// The result of one run in the test's own terms, apart from `Bootloader::Outcome`. The exit status
// stays -1 until the run has returned.
struct Outcome {
  int nExit = -1;
  std::string szOut;
  std::string szErr;
};

// Runs the tool inside the test process with strings in place of its streams. With `szCtrlCAfter`
// set, `ErrBuffer` writes to one end of the pipe and the tool reads the interrupt from the other.
Outcome RunInProcess(const std::vector<std::string>& args, const std::string& szStdin,
                     const std::string& szCtrlCAfter = {}) {
  int nPipe[2] = {-1, -1};
  EXPECT_EQ(::pipe(nPipe), 0);
  ErrBuffer errBuffer(szCtrlCAfter, nPipe[1]);
  std::ostream err(&errBuffer);
  std::ostringstream out;
  std::istringstream in(szStdin);
  // Streams cannot be copied, so `io` refers to the locals above, which must outlive the run.
  // Stderr is declared not to be a terminal; the Ctrl-C test waits for a plain "progress " text
  // there.
  const Bootload::BootloadIo io{.out = out,
                                .err = err,
                                .in = in,
                                .bErrIsTerminal = false,
                                .bInIsTerminal = false,
                                .nInFd = -1,
                                .nInterruptFd = nPipe[0],
                                .szTestAccessText = kszKey};
  Outcome outcome;
  // Both pipe ends stay open until the run has returned, because any output of the tool may make
  // `ErrBuffer` write the Ctrl-C byte.
  outcome.nExit = Bootload::RunBootload(args, io);
  outcome.szOut = out.str();
  outcome.szErr = errBuffer.Text();
  ::close(nPipe[0]);
  ::close(nPipe[1]);
  return outcome;
}

class BootloadUpdate : public ::testing::Test {
 protected:
  BootloadUpdate() { m_config.nVersionWord = {1, 2, 3, 4}; }

  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(m_link.Port()); }

  E::PacketUnitConfig m_config;
  E::PacketUnit m_unit{m_config};
  // Built on `m_unit` and declared after it, so the link is destroyed first and does not outlive
  // the unit it serves.
  UnitOnLink m_link{m_unit, ELink::eUdp};
  const TempFile m_image{SRecordFile(MakeImage(100, "Boot 9.9")), "boot.s19"};
};

// All cases run against the one unit of the fixture, so its update count adds up over them: three
// right keys and one wrong key must leave it at 3.
TEST_F(BootloadUpdate, KeyFromFileOrStdinUpdatesTheUnitOnlyWhenItIsRight) {
  struct Case {
    const char* szName;
    std::string szKeyFile;  // empty: the key comes on stdin
    std::string szStdin;
    int nExit;
  };
  // As long as the right key, 33 characters, so the refusal rests on the content and not on the
  // length.
  const std::string szWrong = "WrongKeyForToolTests0123456789ABC";
  const std::vector<Case> cases = {
      {"file LF", kszKey + "\n", "", 0},
      {"file CRLF", kszKey + "\r\n", "", 0},
      {"stdin CRLF", "", kszKey + "\r\n", 0},
      {"file wrong", szWrong + "\r\n", "", 1},
  };
  int nUpdates = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    std::vector<std::string> args = {"--udp", Address(), "--json"};
    // Declared outside the `if` because the file must last until the run has read it; a `TempFile`
    // local to that block would be gone before `RunInProcess` starts.
    std::unique_ptr<TempFile> pKeyFile;
    if (!c.szKeyFile.empty()) {
      pKeyFile = std::make_unique<TempFile>(c.szKeyFile, "key.txt");
      args.insert(args.end(), {"--key-file", pKeyFile->Path()});
    }
    args.insert(args.end(), {"update-bootloader", m_image.Path()});
    const Outcome r = RunInProcess(args, c.szStdin);
    EXPECT_EQ(r.nExit, c.nExit) << r.szErr;
    // `rfind` with position 0 can match only at the very start, so this checks that the JSON text
    // begins with the expected "ok" member.
    EXPECT_EQ(r.szOut.rfind(c.nExit == 0 ? "{\"ok\":true," : "{\"ok\":false,", 0), 0U) << r.szOut;
    // Neither key may appear in stdout or stderr, whichever of the two the case used.
    for (const std::string& szKey : {kszKey, szWrong}) {
      EXPECT_EQ(r.szOut.find(szKey), std::string::npos);
      EXPECT_EQ(r.szErr.find(szKey), std::string::npos);
    }
    if (c.nExit == 0) ++nUpdates;
    // A wrong access text says so, not only that nothing was updated.
    if (c.nExit != 0) {
      EXPECT_NE(r.szErr.find(
                    "bootload: error: access-denied: update of the bootloader of udp:" + Address() +
                    " from '" + m_image.Path() + "' failed: the update access text is wrong"),
                std::string::npos)
          << r.szErr;
    }
  }
  // Stopping the link first keeps its traffic from changing the unit's counters while they are
  // read.
  m_link.Stop();
  EXPECT_EQ(m_unit.BootloaderUpdates(), nUpdates);
  EXPECT_TRUE(m_unit.FailedChecks().empty());
}

// The interrupt is sent from inside the tool's own write of its first progress text, so it arrives
// once the update is under way, without depending on a delay.
TEST_F(BootloadUpdate, CtrlCDuringTheUpdateCancelsItAndExitsWith130) {
  const TempFile keyFile(kszKey + "\n", "key.txt");
  const Outcome r = RunInProcess({"--udp", Address(), "--json", "--key-file", keyFile.Path(),
                                  "update-bootloader", m_image.Path()},
                                 "", "progress ");
  // 130 is 128 plus SIGINT's number 2, the usual shell status for a program ended by Ctrl-C.
  EXPECT_EQ(r.nExit, 130) << r.szErr;
  // The line end right after the image path is part of the match: a cancelled update gives no
  // "failed: ..." reason, unlike the wrong key above.
  EXPECT_NE(r.szErr.find("bootload: error: cancelled: update of the bootloader of udp:" +
                         Address() + " from '" + m_image.Path() + "'\n"),
            std::string::npos)
      << r.szErr;
  EXPECT_NE(r.szOut.find("\"User Cancelled\""), std::string::npos) << r.szOut;
  // The last array of the JSON object must end in -1, and the comma before it shows that at least
  // one other value came first.
  EXPECT_NE(r.szOut.find(",-1]}"), std::string::npos) << r.szOut;
  m_link.Stop();
  EXPECT_EQ(m_unit.BootloaderUpdates(), 0);
}

// Uses no fixture, because each format needs a unit of its own on a serial link.
TEST(BootloadUpdateFormats, EveryFormatPutsTheSameBootloaderIntoTheUnit) {
  // Over a pty, the same content as S-record, Intel HEX and binary at its base.
  constexpr std::uint32_t kBase = 0x00010000;
  const std::vector<std::uint8_t> content = MakeImage(1500, "Boot formats 3.1");
  BootloaderTest::SRecordFileOptions options;
  options.nOrigin = kBase;
  const TempFile srec(SRecordFile(content, options), "boot.s28");
  const TempFile hex(BootloaderTest::HexFile(content, kBase, "\r\n"), "boot.hex");
  const TempFile bin(std::string(content.begin(), content.end()), "boot.bin");
  const TempFile keyFile(kszKey + "\n", "key.txt");
  // The last element is the image path and anything before it is options. The binary file carries
  // no addresses, so it alone needs `--base`.
  const std::vector<std::vector<std::string>> files = {
      {srec.Path()}, {hex.Path()}, {"--base", std::to_string(kBase), bin.Path()}};
  std::vector<std::vector<std::uint8_t>> images;
  // A fresh unit for each format makes the expected update count 1 and keeps an earlier image from
  // passing for the new one.
  for (const auto& file : files) {
    E::PacketUnitConfig config;
    config.nVersionWord = {1, 2, 3, 4};
    E::PacketUnit unit(config);
    UnitOnLink link(unit, ELink::ePty);
    std::vector<std::string> args = {"--serial", link.Path(), "--json", "--key-file",
                                     keyFile.Path()};
    // Puts the options before the command and the path after it: for the binary file this gives
    // `--base 65536 update-bootloader <path>`.
    args.insert(args.end(), file.begin(), file.end() - 1);
    args.insert(args.end(), {"update-bootloader", file.back()});
    const Outcome r = RunInProcess(args, "");
    EXPECT_EQ(r.nExit, 0) << file.back() << ": " << r.szErr;
    link.Stop();
    EXPECT_EQ(unit.BootloaderUpdates(), 1);
    // The bytes are copied out because the unit is destroyed at the end of this pass.
    images.emplace_back(unit.BootloaderImage().begin(), unit.BootloaderImage().end());
  }
  // The unit's image may be longer than the content but not shorter, or the `std::equal` below
  // would read past its end. The other two images are then compared with this one in full.
  ASSERT_GE(images[0].size(), content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), images[0].begin()));
  EXPECT_EQ(images[1], images[0]);
  EXPECT_EQ(images[2], images[0]);
}

}  // namespace
