// The bootload program with the packet protocol over a real UDP port, against
// a peer socket in the test that plays a unit: it answers the version and the
// slot-table requests, or stays silent.
#include "ToolRunner.h"
#include "support/SRecordBuilder.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/SlotRecord.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::TempFile;
using BootloadTest::RunTool;
using BootloadTest::ToolResult;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A frame as this test reads it: two lead bytes, the type at index 2, two size bytes, the payload
// from index 5 and one closing byte. A request without payload is therefore 6 bytes long, and the
// two constants can be compared with a whole datagram.
const Bytes kVersionRequest = {0xAA, 0xBF, 0x07, 0x00, 0x00, 0x7A};
const Bytes kTableRequest = {0xAA, 0xBF, 0x04, 0x00, 0x00, 0x9E};

// A unit on 127.0.0.1: each datagram it gets is answered with what the
// responder returns (nothing when empty).
class UdpPeer {
 public:
  using Responder = std::function<Bytes(const Bytes&)>;

  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back for
  // Address(). The socket is bound before the thread starts, so a datagram that arrives before the
  // first poll waits in the socket's queue.
  explicit UdpPeer(Responder responder) : m_responder(std::move(responder)) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t nLen = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer() {
    // The order matters: the flag lets Serve leave its loop, the join waits for that, and the
    // descriptor is closed once no thread uses it. The join takes up to one poll timeout, plus the
    // time of a responder call still in progress.
    m_bStop = true;
    m_thread.join();
    close(m_fd);
  }

  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  // Serve counts a datagram before it calls the responder, so once the tool has an answer, the
  // request behind it is already in this number.
  [[nodiscard]] int Requests() const { return m_nRequests; }

 private:
  void Serve() {
    while (!m_bStop) {
      pollfd fd{m_fd, POLLIN, 0};
      // The 50 ms limit is what lets the loop look at m_bStop again when no datagram comes.
      // Without it the destructor would hang in join() on an idle socket.
      if (poll(&fd, 1, 50) <= 0) continue;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t nLen = sizeof from;
      const auto n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &nLen);
      // An empty datagram or a receive error is dropped here, neither counted nor passed to the
      // responder.
      if (n <= 0) continue;
      ++m_nRequests;
      // The responder runs on the peer's thread. State that a test also reads while the peer lives
      // has to be atomic, as the write counter and the trace flag further down are.
      const Bytes reply = m_responder(Bytes(buf, buf + n));
      if (!reply.empty()) {
        // The answer goes back to the sender address of this very datagram, so several runs of the
        // tool, each with its own port, can use one peer in turn.
        sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), nLen);
      }
    }
  }

  Responder m_responder;
  int m_fd = -1;
  std::uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nRequests{0};
  std::thread m_thread;
};

// Wraps a payload in the same framing that the bootloader core builds, so the peer's answers carry
// a check byte made with kCrc8Table.
Bytes Frame(std::uint8_t ucType, const Bytes& payload) {
  return Bootloader::Core::BuildFrame(Bootloader::Core::kCrc8Table, ucType, payload);
}

Bootloader::Core::AppStruct Slot(std::int32_t nLength, std::int16_t nActive, std::int16_t nCrc,
                                 const std::string& szName) {
  Bootloader::Core::AppStruct app;
  app.nAppLength = nLength;
  // The entry carries its length a second time with all bits flipped: length 0 gives 0xFFFFFFFF,
  // length -1 gives 0.
  app.nAppLengthInverse = ~static_cast<std::uint32_t>(nLength);
  app.nActive = nActive;
  app.nAppCRC = nCrc;
  // Copies the characters without a terminator and cuts a name that is longer than the field.
  // Bytes after a shorter name keep the value a new AppStruct has.
  std::memcpy(app.szAppName.data(), szName.data(), std::min(szName.size(), app.szAppName.size()));
  return app;
}

// A unit of version 2.4.0.17 with the given slot table.
UdpPeer::Responder Unit(std::vector<Bootloader::Core::AppStruct> slots) {
  // The table is captured by value, so the responder stays valid after the vector passed to Unit
  // is gone. It cannot change, unlike the table of DownloadUnit.
  return [slots](const Bytes& request) -> Bytes {
    // The parts stand last to first, two bytes each with the high byte first: 0,17 then 0,0 then
    // 0,4 then 0,2 is shown by the tool as 2-4-0-17.
    if (request == kVersionRequest) return Frame(0x07, {0, 17, 0, 0, 0, 4, 0, 2});
    if (request == kTableRequest) {
      // Each record takes 64 bytes, so slot 2 starts at byte 128. A unit without slots answers
      // with an empty payload, not with silence.
      Bytes payload(64 * slots.size());
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Bootloader::Core::EncodeSlotRecord(
            slots[i], std::span<std::uint8_t, 64>(payload.data() + 64 * i, 64));
      }
      return Frame(0x04, payload);
    }
    // An empty result makes the peer send nothing, so any request other than the two queries goes
    // unanswered.
    return {};
  };
}

// A unit that takes a download: it acknowledges every request, keeps the slot
// table that the host writes, and answers the table request with it.
UdpPeer::Responder DownloadUnit(std::vector<Bootloader::Core::AppStruct> slots) {
  // The table sits behind a shared pointer because a std::function copies its lambda. Every copy
  // then works on one table, and what one run of the tool writes is still there for the next run
  // against the same peer.
  auto pTable = std::make_shared<std::vector<Bootloader::Core::AppStruct>>(std::move(slots));
  return [pTable](const Bytes& request) -> Bytes {
    // Five header bytes and the closing byte are the least a frame can have. The check also makes
    // reading request[2] below valid.
    if (request.size() < 6) return {};
    if (request == kVersionRequest) return Frame(0x07, {0, 17, 0, 0, 0, 4, 0, 2});
    if (request == kTableRequest) {
      Bytes payload(64 * pTable->size());
      for (std::size_t i = 0; i < pTable->size(); ++i) {
        Bootloader::Core::EncodeSlotRecord(
            (*pTable)[i], std::span<std::uint8_t, 64>(payload.data() + 64 * i, 64));
      }
      return Frame(0x04, payload);
    }
    // A table write is stored first and then falls through to the acknowledgement at the end, like
    // every other request.
    if (request[2] == 0x05) {
      // A record is taken only when it fits in the datagram whole: slot 0 needs 5 + 64 = 69 bytes,
      // slot 1 needs 133. Slots the request does not reach keep their entry, and records beyond
      // the table are ignored.
      for (std::size_t i = 0; i < pTable->size() && 5 + 64 * (i + 1) <= request.size(); ++i) {
        (*pTable)[i] = Bootloader::Core::DecodeSlotRecord(
            std::span<const std::uint8_t, 64>(request.data() + 5 + 64 * i, 64));
      }
    }
    // Type 0x00 with payload 0 is the acceptance; the tests that refuse a request send the same
    // type with payload 1.
    return Frame(0x00, {0});
  };
}

// An image file and the slot entry that a download of it leaves on a unit.
struct VerifyFile {
  // The lambda's local image hides the member of the same name while it is built. Bytes 34 to 71
  // are set to zero, 38 in number; with the 14 characters of the name that makes 52, the width to
  // which the JSON pads names.
  std::vector<std::uint8_t> image = [] {
    auto image = MakeImage(3000, "Verify Test v3");
    std::fill(image.begin() + 34, image.begin() + 72, 0);
    return image;
  }();
  // Built from image, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  TempFile file{SRecordFile(image)};
  [[nodiscard]] Bootloader::Core::AppStruct Entry() const {
    // The CRC runs over all 3000 bytes. As an unsigned byte it widens to 0 to 255 in the entry, so
    // it is not negative there.
    const std::uint8_t ucCrc = Bootloader::Core::Crc8(Bootloader::Core::kCrc8Table, image);
    return Slot(static_cast<std::int32_t>(image.size()), 1, ucCrc, "Verify Test v3");
  }
};

std::string Spaces(std::size_t n) { return std::string(n, ' '); }

// A strict reader of the JSON that the tool writes: true when szText is one
// object on one line, ended by a newline.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& szText) : m_sz(szText) {}
  // The first newline must also be the last character, which rules out a second line. Then one
  // value must use up the text exactly, so anything after the closing brace fails. The call
  // consumes the text, so a checker serves for one call.
  bool OneObjectLine() {
    if (m_sz.empty() || m_sz.back() != '\n' || m_sz.find('\n') != m_sz.size() - 1) return false;
    m_sz.pop_back();
    return Peek() == '{' && Value() && m_nAt == m_sz.size();
  }

 private:
  // Returns a NUL at the end of the text, which no rule of the grammar accepts. Truncated input
  // therefore fails in the callers without a bounds check of their own.
  [[nodiscard]] char Peek() const { return m_nAt < m_sz.size() ? m_sz[m_nAt] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++m_nAt;
    return true;
  }
  // On text that ends early, such as "tru", compare sees a shorter piece and reports a difference,
  // so nothing is read past the end.
  bool Word(std::string_view sz) {
    if (m_sz.compare(m_nAt, sz.size(), sz) != 0) return false;
    m_nAt += sz.size();
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (m_nAt < m_sz.size()) {
      // The position moves on before the character is judged, so on success it stands just after
      // the closing quote.
      const auto c = static_cast<unsigned char>(m_sz[m_nAt++]);
      if (c == '"') return true;
      // Control characters must be escaped in JSON; a raw newline or tab inside a string fails
      // here.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      const char e = Peek();
      // At the end of the text this steps past it, which does no harm: the NUL from Peek matches
      // no escape, the function returns false, and every caller gives up on false.
      ++m_nAt;
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (!std::isxdigit(static_cast<unsigned char>(Peek()))) return false;
          ++m_nAt;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  // Takes whole numbers only. For 1.5 it stops at the point and returns true, and the caller then
  // fails because it finds neither a comma nor a closing bracket.
  bool Number() {
    Eat('-');
    const std::size_t nStart = m_nAt;
    while (std::isdigit(static_cast<unsigned char>(Peek()))) ++m_nAt;
    // At least one digit is required, so a lone minus fails, and so does any character that starts
    // no other kind of value.
    return m_nAt > nStart;
  }
  // Chooses the rule by the first character and calls itself for nested values. No rule skips
  // white space, so a blank after a colon or comma is an error too.
  bool Value() {
    switch (Peek()) {
      case '{': {
        ++m_nAt;
        // The empty object is handled first because the loop below demands a member. For the same
        // reason a trailing comma, as in {"a":1,}, fails.
        if (Eat('}')) return true;
        do {
          if (!String() || !Eat(':') || !Value()) return false;
        } while (Eat(','));
        return Eat('}');
      }
      case '[': {
        ++m_nAt;
        if (Eat(']')) return true;
        do {
          if (!Value()) return false;
        } while (Eat(','));
        return Eat(']');
      }
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  std::string m_sz;
  std::size_t m_nAt = 0;
};

bool IsOneJsonObjectLine(const std::string& szText) { return JsonChecker(szText).OneObjectLine(); }

}  // namespace

TEST(BootloadPacket, InfoOverUdp) {
  UdpPeer peer(Unit({}));
  const ToolResult r = RunTool({"--udp", peer.Address(), "--json", "info"});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"host\":\"R5 Bootloader 1.1.2.9\","
            "\"bootloader\":\"Bootloader firmware version 2-4-0-17\","
            "\"status\":[\"Getting bootloader version\"]}\n");
  EXPECT_EQ(r.szErr, "Getting bootloader version\n");
  // One datagram is enough for info: the version query, and no request for the slot table.
  EXPECT_EQ(peer.Requests(), 1);
}

// The trace reaches its file as the exchanges happen: while the tool still
// waits for the unit's answer, the file already holds the request it sent.
TEST(BootloadPacket, TheTraceIsInItsFileWhileTheToolStillRuns) {
  const TempFile trace("", "trace.txt");
  // Opens the file anew on each call, so it sees what the running tool has written up to that
  // moment.
  const auto traced = [&] {
    std::ifstream file(trace.Path());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  auto pSeen = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds a reference to traced, which works because peer is declared later: it is
  // destroyed first, and its thread has ended before traced goes away.
  UdpPeer peer([unit = Unit({}), pSeen, &traced](const Bytes& request) {
    // The answer waits until the request is in the file, a second at most.
    for (int i = 0; i < 100 && request == kVersionRequest && !*pSeen; ++i) {
      *pSeen = traced().find(" TX frame type 0x07 size 0") != std::string::npos;
      if (!*pSeen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return unit(request);
  });
  const ToolResult r = RunTool({"--udp", peer.Address(), "--trace", trace.Path(), "info"});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  // The flag can turn true only before the answer is sent. A trace written in one go at the end of
  // the run would leave it false.
  EXPECT_TRUE(pSeen->load()) << traced();
  // Size 8 is the payload of the version answer, four parts of two bytes.
  EXPECT_NE(traced().find(" RX frame type 0x07 size 8"), std::string::npos) << traced();
}

TEST(BootloadPacket, SlotsOverUdpShowEverySlotOfTheUnit) {
  // Three cases in one table: a filled slot that does not run, an empty one, and the running one
  // with a negative CRC, which has to keep its sign in the output.
  UdpPeer peer(Unit(
      {Slot(1234, 0, 0x11, "Old App 1.0"), Slot(0, 0, 0, ""), Slot(70000, 1, -2, "New App 2.0")}));
  const ToolResult r = RunTool({"--udp", peer.Address(), "--json", "slots"});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"active\":2,\"slots\":["
            "{\"slot\":0,\"name\":\"Old App 1.0" +
                Spaces(41) +
                "\",\"length\":1234,\"crc\":17},"
                "{\"slot\":1,\"name\":\"Application Slot Empty\",\"length\":0,\"crc\":0},"
                "{\"slot\":2,\"name\":\"New App 2.0" +
                Spaces(41) +
                "\",\"length\":70000,\"crc\":-2}],"
                "\"status\":[\"Getting application details\","
                "\"Number of application slots on system = 3\"]}\n");
  // The same unit as a table: the CRC 17 is printed as 0x0011, while -2 stays a signed decimal.
  // The names lose the padding they have in the JSON.
  const ToolResult table = RunTool({"--udp", peer.Address(), "slots"});
  EXPECT_EQ(table.szOut,
            "slot  run  length    crc     name\n"
            "0          1234      0x0011  Old App 1.0\n"
            "1          0         0x0000  Application Slot Empty\n"
            "2     *    70000     -2      New App 2.0\n");
}

TEST(BootloadPacket, VerifyComparesTheSlotWithTheImage) {
  const VerifyFile verify;
  // Slot 2: the same length and name, another CRC.
  Bootloader::Core::AppStruct otherCrc = verify.Entry();
  // Flipping the lowest bit gives a different CRC whatever the image's own CRC is.
  otherCrc.nAppCRC = static_cast<std::int16_t>(otherCrc.nAppCRC ^ 0x01);
  UdpPeer peer(Unit({Slot(1234, 0, 0x11, "Old App 1.0"), verify.Entry(), otherCrc}));
  ToolResult r = RunTool({"--udp", peer.Address(), "verify", "1", verify.file.Path()});
  EXPECT_EQ(r.nExit, 0) << r.szErr << r.szOut;
  EXPECT_NE(r.szOut.find("length: file 3000, slot 3000  same\n"), std::string::npos) << r.szOut;
  EXPECT_NE(r.szOut.find("slot 1's entry matches '" + verify.file.Path() +
                         "' (length, CRC-8, name)\na CRC-8 match is not proof of equal content"),
            std::string::npos)
      << r.szOut;

  // Slot 0 differs from the file in its length, 1234 against 3000, and a difference ends the run
  // with status 1 although every exchange with the unit worked.
  r = RunTool({"--udp", peer.Address(), "--json", "verify", "0", verify.file.Path()});
  EXPECT_EQ(r.nExit, 1);
  EXPECT_NE(r.szOut.find("{\"field\":\"length\",\"file\":3000,\"unit\":1234,\"match\":false}"),
            std::string::npos)
      << r.szOut;
  // Here the length matches and the CRC alone must cause the failure.
  r = RunTool({"--udp", peer.Address(), "--json", "verify", "2", verify.file.Path()});
  EXPECT_EQ(r.nExit, 1);
  EXPECT_NE(r.szOut.find("{\"field\":\"length\",\"file\":3000,\"unit\":3000,\"match\":true}"),
            std::string::npos)
      << r.szOut;
  EXPECT_NE(r.szOut.find("{\"field\":\"crc\",\"file\":" + std::to_string(verify.Entry().nAppCRC) +
                         ",\"unit\":" + std::to_string(otherCrc.nAppCRC) + ",\"match\":false}"),
            std::string::npos)
      << r.szOut;
  // A slot the unit does not have.
  r = RunTool({"--udp", peer.Address(), "verify", "3", verify.file.Path()});
  EXPECT_EQ(r.nExit, 1);
  EXPECT_NE(r.szErr.find("bootload: error: slot-refused: udp:" + peer.Address() +
                         " reports nothing for slot 3 (the unit has slots 0 to 2)\n"),
            std::string::npos)
      << r.szErr;
}

TEST(BootloadPacket, DownloadOverUdpShowsTheTableItLeaves) {
  const VerifyFile file;
  // Slot 0 is the running one at first. The result must name slot 1 as active, so the download
  // also has to move that mark.
  UdpPeer peer(DownloadUnit({Slot(1234, 1, 0x11, "Old App 1.0"), Slot(0, 0, 0, "")}));
  const ToolResult r =
      RunTool({"--udp", peer.Address(), "--json", "download", "1", file.file.Path()});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  const Bootloader::Core::AppStruct entry = file.Entry();
  EXPECT_NE(r.szOut.find("{\"ok\":true,\"reason\":\"ok\",\"active\":1,\"slots\":[{\"slot\":0,"
                         "\"name\":\"Old App 1.0" +
                         Spaces(41) +
                         "\",\"length\":1234,\"crc\":17},{\"slot\":1,\"name\":\"Verify Test v3" +
                         Spaces(38) +
                         "\",\"length\":3000,\"crc\":" + std::to_string(entry.nAppCRC) + "}],"),
            std::string::npos)
      << r.szOut;
  EXPECT_NE(r.szOut.find("\"Application downloaded to unit\""), std::string::npos) << r.szOut;
  EXPECT_NE(r.szOut.find(",100]}"), std::string::npos) << r.szOut;  // the last progress value
  // 128 reports of 512 bytes each, about 13 per 10 % step: one line per step.
  // The rate and time left that follow the byte counts depend on the real time taken.
  std::string szLines;
  for (std::size_t at = r.szErr.find("progress "); at != std::string::npos;
       at = r.szErr.find("progress ", at + 1)) {
    // The 6 is the length of " bytes", so the cut ends right after that word. The text behind it
    // varies from run to run, and the closing bracket is put back by hand: "progress 10% (300 of
    // 3000 bytes" plus ")".
    const std::size_t nEnd = r.szErr.find(" bytes", at) + 6;
    szLines += r.szErr.substr(at, nEnd - at) + ")\n";
  }
  EXPECT_EQ(szLines,
            "progress 10% (300 of 3000 bytes)\nprogress 20% (600 of 3000 bytes)\n"
            "progress 30% (900 of 3000 bytes)\nprogress 40% (1200 of 3000 bytes)\n"
            "progress 50% (1500 of 3000 bytes)\nprogress 60% (1800 of 3000 bytes)\n"
            "progress 70% (2100 of 3000 bytes)\nprogress 80% (2400 of 3000 bytes)\n"
            "progress 90% (2700 of 3000 bytes)\nprogress 100% (3000 of 3000 bytes)\n");

  // The unit now holds what verify expects of the file, name included.
  const ToolResult v = RunTool({"--udp", peer.Address(), "verify", "1", file.file.Path()});
  EXPECT_EQ(v.nExit, 0) << v.szOut << v.szErr;
  EXPECT_NE(v.szOut.find("name: file 'Verify Test v3', slot 'Verify Test v3'  same\n"),
            std::string::npos)
      << v.szOut;
}

TEST(BootloadPacket, RefusedUpdateKeyIsNeverShown) {
  const VerifyFile file;
  // This unit accepts every command it gets, so the access-denied reason must come from the tool
  // itself and not from a refusal by the unit.
  UdpPeer peer(DownloadUnit({Slot(0, 0, 0, "")}));
  const std::string szKey = "WrongKey0123456789abcdefghijklmnop";
  const ToolResult r = RunTool(BootloadTest::ToolRun(
      {"--udp", peer.Address(), "--json", "update-bootloader", file.file.Path()}, szKey + "\n"));
  EXPECT_EQ(r.nExit, 1) << r.szErr;
  EXPECT_NE(r.szOut.find("\"ok\":false,\"reason\":\"access-denied\""), std::string::npos)
      << r.szOut;
  // Both output streams are searched, since an error message could repeat the key as easily as the
  // JSON.
  EXPECT_EQ(r.szOut.find(szKey), std::string::npos);
  EXPECT_EQ(r.szErr.find(szKey), std::string::npos);
}

TEST(BootloadPacket, SilentUnitFailsEachQueryWithTheTimeOutStatus) {
  struct Case {
    const char* szCommand;
    const char* szError;
    const char* szStatus;
  };
  // ADDRESS is a placeholder: the port is known only once the peer of that case exists, so the
  // text is completed inside the loop.
  const Case cases[] = {
      {"slots", "no-answer: the slot table of udp:ADDRESS could not be read", "\"Comms timeout\""},
      {"info", "no-answer: the version query to udp:ADDRESS failed",
       "\"Getting bootloader version\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szCommand);
    // A new peer for each case, so the request count starts at zero. It receives and counts but
    // does not answer.
    UdpPeer peer([](const Bytes&) { return Bytes(); });
    const ToolResult r = RunTool({"--udp", peer.Address(), "--json", c.szCommand});
    EXPECT_EQ(r.nExit, 6);
    // rfind with position 0 can match only at the start of the text, so this tests how the output
    // begins.
    EXPECT_EQ(r.szOut.rfind("{\"ok\":false,\"reason\":\"no-answer\",", 0), 0U) << r.szOut;
    EXPECT_NE(r.szOut.find(c.szStatus), std::string::npos) << r.szOut;
    std::string szError = std::string("bootload: error: ") + c.szError;
    szError.replace(szError.find("ADDRESS"), 7, peer.Address());
    EXPECT_NE(r.szErr.find(szError), std::string::npos) << r.szErr;
    // A lower bound, because the number of attempts the tool makes before it gives up is not what
    // this test fixes.
    EXPECT_GE(peer.Requests(), 1);
  }
}

TEST(BootloadPacket, ClosedStdoutFailsTheRunAndSendsNothingToTheUnit) {
  // The socket must not become descriptor 1 and carry the JSON to the unit.
  UdpPeer peer(Unit({}));
  BootloadTest::ToolRun run({"--udp", peer.Address(), "--json", "info"});
  // A new descriptor takes the lowest free number, so with standard output closed the next one
  // opened could become number 1.
  run.bOutClosed = true;
  const ToolResult r = RunTool(run);
  EXPECT_EQ(r.nExit, 1) << r.szErr;
  EXPECT_NE(r.szErr.find("bootload: error: the result could not be written to standard output"),
            std::string::npos)
      << r.szErr;
  // The version query is the one datagram expected. JSON sent through the socket would be counted
  // as a second.
  EXPECT_EQ(peer.Requests(), 1);
}

TEST(BootloadPacket, RefusedDataEndsTheDownloadWithAnErrorEventInTheProgress) {
  const VerifyFile file;
  // The first data packet is taken, every later one refused.
  auto pData = std::make_shared<int>(0);
  auto accept = DownloadUnit({Slot(0, 0, 0, "")});
  UdpPeer peer([pData, accept](const Bytes& request) -> Bytes {
    // The counter moves only for type 0x02, since && stops at the first false condition. The first
    // such packet makes it 1 and passes on to accept; the second makes it 2 and is refused, and so
    // is each retry. Only the peer's thread touches it, so a plain int will do.
    if (request.size() >= 6 && request[2] == 0x02 && ++*pData > 1) return Frame(0x00, {1});
    return accept(request);
  });
  const ToolResult r =
      RunTool({"--udp", peer.Address(), "--json", "download", "0", file.file.Path()});
  EXPECT_EQ(r.nExit, 5) << r.szErr;
  EXPECT_EQ(r.szOut.rfind("{\"ok\":false,\"reason\":\"unit-rejected\",", 0), 0U) << r.szOut;
  EXPECT_NE(r.szOut.find("\"Retrying packet...\""), std::string::npos) << r.szOut;
  // The -1 is the error event; it stands last, after the two zeros reported before the refusal.
  EXPECT_NE(r.szOut.find("\"progress\":[0,0,-1]}"), std::string::npos) << r.szOut;
  EXPECT_NE(r.szErr.find("bootload: transfer error reported\n"), std::string::npos) << r.szErr;
}

// activate refuses a slot whose entry holds no image (erased flash, or erased
// by the host) unless --force; the refusal writes nothing to the unit.
TEST(BootloadPacket, ActivateRefusesASlotWithoutAnImageUnlessForced) {
  Bootloader::Core::AppStruct erasedByHost;
  // Stands for a slot erased by the host: a default entry whose name is all blanks, in contrast to
  // the -1 values of the erased-flash rows.
  erasedByHost.szAppName.fill(' ');
  struct Row {
    const char* szName;
    Bootloader::Core::AppStruct entry;
    std::vector<std::string> extra;
    int nExit;
    std::string szErr;
    int nTableWrites;
  };
  const Row rows[] = {
      {"Image", Slot(3000, 0, 7, "App"), {}, 0, "", 1},
      {"ErasedFlash",
       Slot(-1, -1, -1, ""),
       {},
       1,
       "bootload: error: slot-refused: slot 1 of udp:ADDRESS holds no image; not made the "
       "running one (--force to do it anyway)\n",
       0},
      {"ErasedByHost",
       erasedByHost,
       {},
       1,
       "bootload: error: slot-refused: slot 1 of udp:ADDRESS holds no image; not made the "
       "running one (--force to do it anyway)\n",
       0},
      {"ErasedFlashForced", Slot(-1, -1, -1, ""), {"--force"}, 0, "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    auto pWrites = std::make_shared<std::atomic<int>>(0);
    UdpPeer::Responder unit = DownloadUnit({Slot(1234, 1, 0x11, "Old App 1.0"), row.entry});
    UdpPeer peer([unit, pWrites](const Bytes& request) {
      // Counts the table writes, type 0x05, before the unit handles them. Zero proves that a
      // refusal came before anything was changed; an activation writes the table once.
      if (request.size() > 2 && request[2] == 0x05) ++*pWrites;
      return unit(request);
    });
    std::vector<std::string> args = {"--udp", peer.Address(), "--quiet", "activate", "1"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.nExit, row.nExit) << r.szErr;
    if (row.nExit == 0) {
      EXPECT_EQ(r.szOut, "slot 1 now runs\n");
    } else {
      std::string szExpected = row.szErr;
      szExpected.replace(szExpected.find("ADDRESS"), 7, peer.Address());
      // Output before the error line is skipped, but the comparison runs to the end of stderr, so
      // nothing may follow the message.
      EXPECT_EQ(r.szErr.substr(r.szErr.find("bootload: error:")), szExpected);
    }
    EXPECT_EQ(pWrites->load(), row.nTableWrites);
  }
  // The flag belongs to the packet protocol.
  UdpPeer peer([](const Bytes&) { return Bytes(); });
  const ToolResult r =
      RunTool({"--udp", peer.Address(), "--protocol", "text", "activate", "1", "--force"});
  EXPECT_EQ(r.nExit, 2);
  EXPECT_NE(r.szErr.find("--force is for the packet protocol only"), std::string::npos) << r.szErr;
}

// Every exit status of the table (ExitCodes.h) from a run that ends with its
// reason, usage errors and signals included, and on each path stdout holds one
// valid JSON object with "ok", "reason" and "status".
TEST(BootloadPacket, EveryExitStatusFollowsItsReasonWithJsonOnEveryPath) {
  const VerifyFile file;
  const TempFile otherImage(SRecordFile(MakeImage(2000, "Other v1")));
  // Made without a name, so file-version finds no text in it and the run ends as image-invalid.
  const TempFile noVersion(SRecordFile(MakeImage(2000)));
  enum class Peer { Download, Refusing, Silent, None };
  struct Row {
    const char* szName;
    Peer ePeer;
    std::vector<std::string> args;
    int nExit;
    // Holds the JSON quotes itself, because a usage error reports a bare null.
    const char* szReason;
    int nSignal = 0;  // sent once stderr holds szSignalAt
    const char* szSignalAt = "";
  };
  // The two rows ended by a signal expect 128 plus its number: 130 for SIGINT (2) and 143 for
  // SIGTERM (15).
  const Row rows[] = {
      {"VerifyHolds", Peer::Download, {"verify", "0", file.file.Path()}, 0, "\"ok\""},
      {"FileVersionFound", Peer::Download, {"file-version", otherImage.Path()}, 0, "\"ok\""},
      {"HelpAsJson", Peer::None, {"--help"}, 0, "\"ok\""},
      {"VerifyDiffers", Peer::Download, {"verify", "0", otherImage.Path()}, 1, "\"unit-mismatch\""},
      {"VerifySlotNotReported",
       Peer::Download,
       {"verify", "3", file.file.Path()},
       1,
       "\"slot-refused\""},
      {"UsageError", Peer::Download, {"erase", "9"}, 2, "null"},
      {"UnknownOption", Peer::None, {"--frequency", "3", "info"}, 2, "null"},
      {"KeyFileMissing",
       Peer::Download,
       {"--key-file", "/nonexistent/key.txt", "update-bootloader", file.file.Path()},
       2,
       "\"access-denied\""},
      {"SpeedNotOffered",
       Peer::Download,
       {"--baud", "1234", "download", "0", file.file.Path()},
       2,
       "\"not-offered\""},
      {"DeviceMissing",
       Peer::None,
       {"--serial", "/nonexistent/ttyUSB9", "info"},
       3,
       "\"device-error\""},
      {"ImageFileMissing",
       Peer::Download,
       {"download", "0", "/nonexistent/image.s19"},
       4,
       "\"image-invalid\""},
      {"FileVersionWithoutText",
       Peer::Download,
       {"file-version", noVersion.Path()},
       4,
       "\"image-invalid\""},
      {"UnitRefusesTheErase", Peer::Refusing, {"erase", "0"}, 5, "\"unit-rejected\""},
      {"UnitSilent", Peer::Silent, {"info"}, 6, "\"no-answer\""},
      // The simulated unit at twenty times its speed: a chunk takes 427 ms.
      {"CtrlCDuringTheTransfer",
       Peer::None,
       {"--sim-speed", "20", "download", "0", file.file.Path()},
       130,
       "\"cancelled\"",
       SIGINT,
       "Flash Sector 0 Downloading\n"},
      // Outside a transfer the tool ends at once, its JSON still written.
      {"SigtermDuringAnErase",
       Peer::None,
       {"--sim", "erase", "0"},
       143,
       "\"cancelled\"",
       SIGTERM,
       "Erasing Application {Slot 0}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    std::unique_ptr<UdpPeer> pPeer;
    std::vector<std::string> args = {"--json"};
    if (row.ePeer != Peer::None) {
      // One slot that matches file: verify 0 holds for it and fails for otherImage, and slot 3
      // does not exist. The silent and refusing peers replace this responder.
      UdpPeer::Responder responder = DownloadUnit({file.Entry()});
      if (row.ePeer == Peer::Silent) responder = [](const Bytes&) { return Bytes(); };
      if (row.ePeer == Peer::Refusing) {
        // The capture copies the responder before the assignment replaces it. With a reference the
        // new lambda would call itself without end.
        responder = [unit = responder](const Bytes& request) -> Bytes {
          // Both queries are still answered, so the refusal meets the command itself and gives
          // unit-rejected, not no-answer.
          if (request == kVersionRequest || request == kTableRequest) return unit(request);
          return Frame(0x00, {1});
        };
      }
      pPeer = std::make_unique<UdpPeer>(responder);
      // The connection options go in before the row's own arguments, since those contain the
      // command. Rows without a peer name their own connection or need none.
      args.insert(args.end(), {"--udp", pPeer->Address()});
    }
    args.insert(args.end(), row.args.begin(), row.args.end());
    BootloadTest::ToolRun run(args);
    bool bSent = false;
    if (row.nSignal != 0) {
      run.onErr = [&](pid_t pid, const std::string& szErr) {
        // The marker stays in the collected text once it has appeared, so bSent keeps the signal
        // from being sent again on later output.
        if (!bSent && szErr.find(row.szSignalAt) != std::string::npos) {
          bSent = true;
          kill(pid, row.nSignal);
        }
      };
    }
    const ToolResult r = RunTool(run);
    // Also fails when a run ends before its marker shows up; the exit status would then say
    // nothing about the signal.
    EXPECT_EQ(bSent, row.nSignal != 0);
    EXPECT_EQ(r.nExit, row.nExit) << r.szErr;
    EXPECT_TRUE(IsOneJsonObjectLine(r.szOut)) << r.szOut;
    EXPECT_EQ(r.szOut.rfind(std::string("{\"ok\":") + (row.nExit == 0 ? "true" : "false") +
                                ",\"reason\":" + row.szReason,
                            0),
              0U)
        << r.szOut;
    EXPECT_NE(r.szOut.find(",\"status\":["), std::string::npos) << r.szOut;
  }
}
