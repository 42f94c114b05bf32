// A fixture for tests of the encrypted log files: a fresh directory for the
// files, the test key as the file key, and three rotated files of 1 MiB.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RawLog.h"
#include "TempDir.h"
#include "TestKeys.h"
#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

namespace VexaTest {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setKeySetting(Vexa::filePubKey, testKeyPair().publicPem);
    Vexa::FileLogger::logFilePath = mBase.c_str();
    Vexa::LogMgr::numLogFiles = 3;
    Vexa::LogMgr::logFileSize = 1 << 20;
  }

  // The log file of index i.
  std::string file(int i) const { return mBase + std::to_string(i); }
  // The lines of log file i, decoded independently of the library.
  std::vector<std::string> lines(int i) const {
    return rawLines(decodeRawLog(readAll(file(i)), testKeyPair().privatePem));
  }

  TempDir mDir;
  std::string mBase = mDir.file("vexad.log");
};

}  // namespace VexaTest
