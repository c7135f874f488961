// The bootload-unit program as a user runs it: on a pty, with a state file, and
// stopping by itself.
#ifdef BOOTLOAD_UNIT_PATH

#include "support/SRecordBuilder.h"

#include <bootloader/comms/SerialPort.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs the program with `szArgs` in the background; its first line of output
// goes to `szFirstLine`. The returned stream is read to the end by pclose.
FILE* Start(const std::string& szArgs, std::string& szFirstLine) {
  FILE* pOut = ::popen((std::string(BOOTLOAD_UNIT_PATH) + " " + szArgs + " 2>&1").c_str(), "r");
  if (pOut == nullptr) return nullptr;
  char szLine[512] = {};
  if (std::fgets(szLine, sizeof szLine, pOut) != nullptr) szFirstLine = szLine;
  while (!szFirstLine.empty() && (szFirstLine.back() == '\n' || szFirstLine.back() == '\r')) {
    szFirstLine.pop_back();
  }
  return pOut;
}

int ExitCode(FILE* pOut) {
  const int nStatus = ::pclose(pOut);
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

TEST(BootloadUnitProgram, ServesAPtyAndWritesItsStateOnExit) {
  const BootloaderTest::TempFile state("", "state.json");
  std::string szLine;
  FILE* pOut =
      Start("--pty --slots 3 --bootloader-version 2.0.1.7 --exit-after-s 3 --state " + state.Path(),
            szLine);
  ASSERT_NE(pOut, nullptr);
  ASSERT_EQ(szLine.rfind("pty: ", 0), 0U) << szLine;
  {
    Kestrix::Communication::SerialPort port(szLine.substr(5));
    Bootloader::CQVDBootLoader bootloader(true, true);
    EXPECT_EQ(bootloader.GetBootLoaderVersion(&port), "Bootloader firmware version 2-0-1-7");
    EXPECT_TRUE(bootloader.EraseApplication(2, &port));
    // A request with a wrong CRC-8 is not answered but recorded.
    const std::uint8_t request[] = {0xAA, 0xBF, 0x07, 0x00, 0x00, 0x7B};
    EXPECT_TRUE(port.Transmit(request));
  }
  EXPECT_EQ(ExitCode(pOut), 0);
  std::ifstream file(state.Path());
  std::stringstream json;
  json << file.rdbuf();
  EXPECT_NE(json.str().find("\"version\": \"2.0.1.7\""), std::string::npos) << json.str();
  EXPECT_NE(json.str().find("{\"slot\": 2, \"nAppLength\": 0, \"nAppLengthInverse\": 0"),
            std::string::npos);
  EXPECT_NE(json.str().find("{\"slot\": 2, \"programmed\": false"), std::string::npos);
  EXPECT_NE(json.str().find("\"check\": \"frame CRC\""), std::string::npos);
}

TEST(BootloadUnitProgram, RefusesBadArguments) {
  for (const char* szArgs : {"--pty --drop-answers often", "--slots 2", "--pty --udp 4000",
                             "--pty --bootloader-version 1.2.3", "--pty --slots 5",
                             // The emulated bootloader's version was once --version's value.
                             "--pty --version 1.2.3.4"}) {
    std::string szLine;
    FILE* pOut = Start(szArgs, szLine);
    ASSERT_NE(pOut, nullptr);
    EXPECT_EQ(ExitCode(pOut), 2) << szArgs << ": " << szLine;
  }
}

TEST(BootloadUnitProgram, VersionNamesTheProgramTheLibraryAndTheEmulatedBootloaders) {
  FILE* pOut = ::popen((std::string(BOOTLOAD_UNIT_PATH) + " --version").c_str(), "r");
  ASSERT_NE(pOut, nullptr);
  std::string szOut;
  char buffer[512];
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pOut)) > 0;) {
    szOut.append(buffer, n);
  }
  EXPECT_EQ(ExitCode(pOut), 0);
  EXPECT_EQ(szOut, "bootload-unit " BOOTLOAD_UNIT_PROJECT_VERSION
                   "\nlibrary " BOOTLOAD_UNIT_PROJECT_VERSION
                   "\npacket protocol: emulated bootloader version 1.0.0.0 "
                   "(--bootloader-version sets it)\ntext protocol: emulated bootloader "
                   "\"Bootloader 1.0.0.0\" (--bootloader-version sets it)\n");
}

TEST(BootloadUnitProgram, StateFileThatCannotBeWrittenStopsItBeforeServing) {
  // A long --exit-after-s: only the check at start ends this run in time.
  std::string szLine;
  FILE* pOut = Start("--pty --exit-after-s 600 --state /nonexistent/dir/state.json", szLine);
  ASSERT_NE(pOut, nullptr);
  EXPECT_EQ(szLine, "bootload-unit: cannot write /nonexistent/dir/state.json");
  EXPECT_EQ(ExitCode(pOut), 4);
}

}  // namespace

#endif
