// Reading the encrypted log files back: the library's LogReader on good and
// damaged files, and the vexa-logread tool run as a program, end to end from
// LogMgr through rotation to the printed lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LogReadTest.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"
#include "vexa/LogReader.h"

using namespace Vexa;
using VexaTest::decodeRawLog;
using VexaTest::rawLines;
using VexaTest::readAll;
using VexaTest::testKeyPair;
using VexaTest::writeAll;

using VexaTest::append;
using VexaTest::LogReadTest;
using VexaTest::recordOffsets;
using VexaTest::sinkLine;
using VexaTest::ToolProcess;
using VexaTest::ToolRun;

TEST_F(LogReadTest, ReaderGivesBackEveryLineInOrder) {
  std::vector<std::string> written = writeLog(5);
  ASSERT_EQ(written.size(), 5u);
  std::vector<std::string> lines;
  LogReadResult result = read(file(0), lines);
  EXPECT_EQ(result.status, LogReadStatus::OK);
  EXPECT_EQ(result.lines, 5u);
  EXPECT_EQ(result.offset, result.size);
  EXPECT_EQ(lines, written);
  EXPECT_EQ(lines[3], "H 01:02:03.004 77 message 3 [Crypt:12]\n");
  EXPECT_EQ(LogReader::describe(file(0), result), "");
}

TEST_F(LogReadTest, ReaderStopsAtTheFirstBadRecordAndSaysWhere) {
  const std::vector<std::string> written = writeLog(5, 300);
  const std::string good = readAll(file(0));
  const std::vector<size_t> at = recordOffsets(good);
  ASSERT_EQ(at.size(), 5u);

  auto flip = [&](size_t pos) {
    std::string s = good;
    s[pos] = static_cast<char>(s[pos] ^ 0x01);
    return s;
  };
  auto withLength = [&](size_t record, uint32_t len) {
    std::string s = good;
    memcpy(&s[at[record]], &len, sizeof(len));
    return s;
  };
  // Zero bytes from `from` to the end, as a power cut leaves them where the
  // file's size reached the disk before its data. Inside a record the byte
  // before them is made non-zero, so that they start exactly there.
  auto zeroedFrom = [&](size_t from) {
    std::string s = good.substr(0, from) + std::string(good.size() - from, '\0');
    if (std::find(at.begin(), at.end(), from) == at.end() && s[from - 1] == '\0') s[from - 1] = 'x';
    return s;
  };
  const size_t block = 512;
  const size_t last = good.size();
  const size_t lastBlock = last / block * block;  // the last boundary inside record 4
  ASSERT_GT(lastBlock, at[4] + 40);
  ASSERT_GT(last - lastBlock, 1u);
  ASSERT_EQ((at[3] + 10) / block, (at[4] - 1) / block);  // record 3 holds no block boundary after its header
  struct Case {
    const char* name;
    std::string content;
    LogReadStatus status;
    uint64_t offset;
    size_t lines;
    std::string text;  // expected part of describe()
  } cases[] = {
      {"tag byte flipped", flip(at[2] + 16), LogReadStatus::BAD_TAG, at[2], 2,
       "record at offset " + std::to_string(at[2]) + " fails its authentication tag"},
      {"last tag byte flipped", flip(at[2] + 31), LogReadStatus::BAD_TAG, at[2], 2, "authentication tag"},
      {"IV byte flipped", flip(at[1] + 4), LogReadStatus::BAD_TAG, at[1], 1, "authentication tag"},
      {"ciphertext byte flipped", flip(at[4] + 40), LogReadStatus::BAD_TAG, at[4], 4, "authentication tag"},
      {"last byte cut", good.substr(0, good.size() - 1), LogReadStatus::TRUNCATED, at[4], 4,
       "record at offset " + std::to_string(at[4]) + " runs past the end of the file"},
      {"cut inside a header", good.substr(0, at[4] + 10), LogReadStatus::TRUNCATED, at[4], 4, "runs past the end"},
      {"line length past the end", withLength(4, 999), LogReadStatus::TRUNCATED, at[4], 4, "runs past the end"},
      {"impossible length past the end", withLength(2, 0x7fffffff), LogReadStatus::BAD_LENGTH, at[2], 2,
       "claims 2147483647 bytes, more than a line can have (corrupt)"},
      {"length over a line", withLength(0, 1000), LogReadStatus::BAD_LENGTH, at[0], 0,
       "record at offset 512 claims 1000 bytes"},
      {"wrapped key damaged", flip(100), LogReadStatus::WRONG_KEY, 0, 0, "does not unwrap this file's key"},
      {"header only", good.substr(0, 512), LogReadStatus::OK, 512, 0, ""},
      {"one byte short of a header", good.substr(0, 511), LogReadStatus::SHORT_HEADER, 0, 0,
       "511 bytes, shorter than the 512-byte key header"},
      {"empty", "", LogReadStatus::EMPTY, 0, 0, "empty file, no key and no records"},
      {"zeros after the last record", good + std::string(3000, '\0'), LogReadStatus::ZERO_TAIL, last, 5,
       "record at offset " + std::to_string(last) + " runs into zero bytes from offset " + std::to_string(last) +
           " to the end of the file (write cut short"},
      {"zeros from a record's start", zeroedFrom(at[3]), LogReadStatus::ZERO_TAIL, at[3], 3,
       "record at offset " + std::to_string(at[3]) + " runs into zero bytes from offset " + std::to_string(at[3])},
      {"zeros from inside a header with no block boundary in the record", zeroedFrom(at[3] + 10),
       LogReadStatus::BAD_TAG, at[3], 3, "fails its authentication tag"},
      {"zeros over a block boundary in the last record", zeroedFrom(at[4] + 40), LogReadStatus::ZERO_TAIL, at[4], 4,
       "from offset " + std::to_string(at[4] + 40)},
      {"zeros in the last record past its last block boundary", zeroedFrom(lastBlock + 1), LogReadStatus::BAD_TAG,
       at[4], 4, "fails its authentication tag"},
      {"zeros with data after them", zeroedFrom(at[2]).substr(0, at[3]) + good.substr(at[3]), LogReadStatus::BAD_LENGTH,
       at[2], 2, "record at offset " + std::to_string(at[2]) + " claims 0 bytes, no line is empty (corrupt)"},
      {"all zeros", std::string(good.size(), '\0'), LogReadStatus::ZERO_TAIL, 0, 0,
       "key header at offset 0 runs into zero bytes from offset 0"},
      {"zeros shorter than a header", std::string(100, '\0'), LogReadStatus::ZERO_TAIL, 0, 0, "key header"},
      {"zeroed header, records after it", std::string(512, '\0') + good.substr(512), LogReadStatus::WRONG_KEY, 0, 0,
       "does not unwrap"},
  };
  for (const auto& c : cases) {
    const std::string path = mDir.file("case.log");
    writeAll(path, c.content);
    std::vector<std::string> lines;
    LogReadResult result = read(path, lines);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.offset, c.offset) << c.name;
    EXPECT_EQ(result.lines, c.lines) << c.name;
    EXPECT_EQ(lines, std::vector<std::string>(written.begin(), written.begin() + c.lines)) << c.name;
    std::string text = LogReader::describe(path, result);
    if (c.text.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_EQ(text.rfind(path + ": ", 0), 0u) << c.name << ": " << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST_F(LogReadTest, ReaderReportsWrongKeysAndMissingFiles) {
  writeLog(2);
  std::vector<std::string> lines;
  LogReadResult wrong = read(file(0), lines, VexaTest::otherKeyPair().privatePem);
  EXPECT_EQ(wrong.status, LogReadStatus::WRONG_KEY);
  EXPECT_TRUE(lines.empty());

  LogReadResult missing = read(file(1), lines);
  EXPECT_EQ(missing.status, LogReadStatus::OPEN_FAILED);
  EXPECT_EQ(LogReader::describe(file(1), missing), file(1) + ": cannot open: No such file or directory");
  LogReadResult dir = read(mDir.path(), lines);
  EXPECT_EQ(dir.status, LogReadStatus::OPEN_FAILED);
  EXPECT_EQ(dir.err, EISDIR);

  EXPECT_TRUE(LogReader(testKeyPair().privatePem).hasKey());
  EXPECT_FALSE(LogReader("not a key").hasKey());
  EXPECT_FALSE(LogReader(testKeyPair().publicPem).hasKey());
}

// Opening a FIFO for reading waits for a writer; the reader must refuse it
// before that. Should it wait all the same, the test opens the write end to
// set it free, so that a failure cannot hang the test.
TEST_F(LogReadTest, ReaderRefusesAFifoWithoutWaitingForAWriter) {
  const std::string fifo = mDir.file("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> lines;
  auto reading = std::async(std::launch::async, [&] { return read(fifo, lines); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ADD_FAILURE() << "the reader waited for a writer on the FIFO";
    if (fd >= 0) close(fd);
  }
  LogReadResult result = reading.get();
  EXPECT_EQ(result.status, LogReadStatus::NOT_REGULAR);
  EXPECT_EQ(LogReader::describe(fifo, result), fifo + ": not a regular file");
  EXPECT_TRUE(lines.empty());
}

// A file read while it grows: an incomplete key header or record is
// reported where it starts, and a later read from there picks it up. One
// reader reads files of different writers' sessions, each with its key.
TEST_F(LogReadTest, ReaderReadsAGrowingFileInSteps) {
  const std::vector<std::string> written = writeLog(3);
  const std::string first = readAll(file(0));
  const std::vector<size_t> at = recordOffsets(first);
  ASSERT_EQ(at.size(), 3u);

  LogReader reader(testKeyPair().privatePem);
  const std::string growing = mDir.file("growing.log");
  append(growing, first.substr(0, 300));
  LogReadResult opened;
  std::FILE* fp = LogReader::openLogFile(growing, opened);
  ASSERT_NE(fp, nullptr) << LogReader::describe(growing, opened);
  std::vector<std::string> lines;
  auto step = [&](uint64_t from) {
    return reader.readOpenFile(fp, from, [&](const char* line, size_t len) { lines.emplace_back(line, len); });
  };
  struct Step {
    size_t upTo;  // bytes of the file after this step
    LogReadStatus status;
    uint64_t offset;
    size_t lines;
  } steps[] = {
      {300, LogReadStatus::SHORT_HEADER, 0, 0},           {512, LogReadStatus::OK, 512, 0},
      {at[0] + 10, LogReadStatus::TRUNCATED, at[0], 0},   {at[1] + 40, LogReadStatus::TRUNCATED, at[1], 1},
      {first.size(), LogReadStatus::OK, first.size(), 2},
  };
  uint64_t from = 0;
  size_t have = 300;
  for (const auto& st : steps) {
    append(growing, first.substr(have, st.upTo - have));
    have = st.upTo;
    LogReadResult result = step(from);
    EXPECT_EQ(result.status, st.status) << st.upTo;
    EXPECT_EQ(result.offset, st.offset) << st.upTo;
    EXPECT_EQ(result.lines, st.lines) << st.upTo;
    from = result.offset;
  }
  std::fclose(fp);
  EXPECT_EQ(lines, written);

  // A second session writes file 0 afresh under a new key; the first one's
  // bytes, kept above, still read with theirs; a damaged key is not taken
  // for the one unwrapped before.
  const std::vector<std::string> second = writeLog(2);
  std::string damaged = first;
  damaged[7] = static_cast<char>(damaged[7] ^ 0x01);
  const std::string damagedPath = mDir.file("damaged.log");
  writeAll(damagedPath, damaged);
  struct Read {
    std::string path;
    LogReadStatus status;
    std::vector<std::string> lines;
  } reads[] = {
      {file(0), LogReadStatus::OK, second},        {growing, LogReadStatus::OK, written},
      {damagedPath, LogReadStatus::WRONG_KEY, {}}, {growing, LogReadStatus::OK, written},
      {damagedPath, LogReadStatus::WRONG_KEY, {}}, {file(0), LogReadStatus::OK, second},
  };
  for (const auto& r : reads) {
    lines.clear();
    LogReadResult result =
        reader.readFile(r.path, [&](const char* line, size_t len) { lines.emplace_back(line, len); });
    EXPECT_EQ(result.status, r.status) << r.path;
    EXPECT_EQ(lines, r.lines) << r.path;
  }
}

TEST_F(LogReadTest, ListsRotatedFilesOldestFirst) {
  struct Case {
    const char* name;
    std::vector<long> mtimes;  // per index; -1: missing
    std::vector<int> order;
  } cases[] = {
      {"by time", {300, 100, 200, -1, -1, 50}, {5, 1, 2, 0}},
      {"equal times keep index order", {100, 100, 100}, {0, 1, 2}},
      // 2, 3 and 0 written within one tick after the rotation wrapped.
      {"equal times across the wrap", {200, 100, 200, 200}, {1, 2, 3, 0}},
      {"equal times across the wrap, later files apart", {200, 300, 150, 200}, {2, 3, 0, 1}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    VexaTest::TempDir dir;
    std::string base = dir.file("vexad.log");
    for (size_t i = 0; i < c.mtimes.size(); ++i) {
      if (c.mtimes[i] < 0) continue;
      std::string path = base + std::to_string(i);
      writeAll(path, "x");
      utimbuf times{c.mtimes[i], c.mtimes[i]};
      ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    mkdir((base + "7").c_str(), 0700);  // not a file: skipped
    std::vector<std::string> expect;
    for (int i : c.order) expect.push_back(base + std::to_string(i));
    EXPECT_EQ(LogReader::listLogFiles(base), expect) << c.name;
  }
}

// Lines logged through LogMgr, rotated 0, 1, 2, 0, come back from the tool
// exactly and in order.
TEST_F(LogReadTest, ToolPrintsWhatLogMgrWroteAcrossRotations) {
  LogMgr::logFileSize = 1000;  // about eight lines per file
  LogMgr::setProcessName("/vendor/bin/vexad");
  LogMgr* mgr = LogMgr::getInstance();
  mgr->enableLog(LOG_TYPE_FILE);
  auto sizes = [&] {
    std::vector<off_t> s;
    for (int i = 0; i < 3; ++i) {
      struct stat st;
      s.push_back(stat(file(i).c_str(), &st) == 0 ? st.st_size : -1);
    }
    return s;
  };
  // Whether line k is the last record of a file whose size is no longer
  // the one in before.
  auto recorded = [&](int k, const std::vector<off_t>& before) {
    const std::string tail = " line " + std::to_string(k) + " of the test ";
    std::vector<off_t> now = sizes();
    for (int i = 0; i < 3; ++i) {
      if (now[i] == before[i]) continue;
      std::vector<std::string> got = rawLines(decodeRawLog(readAll(file(i)), testKeyPair().privatePem));
      if (!got.empty() && got.back().find(tail) != std::string::npos) return true;
    }
    return false;
  };
  // Log until the sink has come back to file 0, then two lines more.
  int kLines = 0;
  off_t largest0 = 0;
  for (int more = -1; more < 2 && kLines < 500; ++kLines) {
    std::vector<off_t> before = sizes();
    mgr->doLog(LOG_MEDIUM, "src/ipc/Messenger.cpp", 200 + kLines, "line %d of the test", kLines);
    // Wait for the record (the bound only ends a failure), then keep the
    // files' modification times apart.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!recorded(kLines, before) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(recorded(kLines, before)) << "line " << kLines << " never reached a file";
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    std::vector<off_t> now = sizes();
    if (more >= 0) {
      ++more;
    } else if (now[2] > 0 && now[0] < largest0) {
      more = 0;
    }
    largest0 = std::max(largest0, now[0]);
  }

  // File 0 was reopened last: it holds the newest lines.
  std::vector<std::string> expect;
  for (int i : {1, 2, 0}) {
    VexaTest::RawLog raw = decodeRawLog(readAll(file(i)), testKeyPair().privatePem);
    ASSERT_TRUE(raw.complete) << i;
    ASSERT_FALSE(raw.records.empty()) << i;
    for (const auto& l : rawLines(raw)) expect.push_back(l);
  }
  ASSERT_GT(expect.size(), 10u);
  ASSERT_LT(expect.size(), static_cast<size_t>(kLines));
  const int first = kLines - static_cast<int>(expect.size());
  for (size_t j = 0; j < expect.size(); ++j) {
    const int k = first + static_cast<int>(j);
    const std::string tail =
        " line " + std::to_string(k) + " of the test [Messenger.cpp:" + std::to_string(200 + k) + "]\n";
    ASSERT_EQ(expect[j].substr(0, 2), "M ");
    ASSERT_EQ(expect[j].substr(expect[j].size() - tail.size()), tail);
  }

  ToolRun byBase = runTool({"-k", mKeyFile, "-b", mBase});
  EXPECT_EQ(byBase.status, 0) << byBase.err;
  EXPECT_EQ(byBase.err, "");
  EXPECT_EQ(byBase.out, joined(expect));
  ToolRun byFiles = runTool({"-k", mKeyFile, file(1), file(2), file(0)});
  EXPECT_EQ(byFiles.status, 0) << byFiles.err;
  EXPECT_EQ(byFiles.out, joined(expect));
}

TEST_F(LogReadTest, ToolPrintsGoodRecordsBeforeDamageAndFailsOnIt) {
  const std::vector<std::string> written = writeLog(5);
  const std::string good = readAll(file(0));
  const std::vector<size_t> at = recordOffsets(good);

  std::string tampered = good;
  tampered[at[3] + 20] = static_cast<char>(tampered[at[3] + 20] ^ 0x80);  // a tag byte
  const std::string bad = mDir.file("tampered.log");
  writeAll(bad, tampered);
  const std::string cut = mDir.file("cut.log");
  writeAll(cut, good.substr(0, good.size() - 5));  // a crash in the middle of the last write

  ToolRun run = runTool({"-k", mKeyFile, bad, cut, file(0)});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> expectLines(written.begin(), written.begin() + 3);
  expectLines.insert(expectLines.end(), written.begin(), written.begin() + 4);
  expectLines.insert(expectLines.end(), written.begin(), written.end());
  EXPECT_EQ(run.out, joined(expectLines));
  EXPECT_EQ(run.err, "vexa-logread: " + bad + ": record at offset " + std::to_string(at[3]) +
                         " fails its authentication tag (corrupt)\n"
                         "vexa-logread: " +
                         cut + ": record at offset " + std::to_string(at[4]) +
                         " runs past the end of the file (write cut short)\n");
}

TEST_F(LogReadTest, ToolExplainsUnusableInput) {
  writeLog(1);
  const std::string otherKey = mDir.file("other.pem");
  writeAll(otherKey, VexaTest::otherKeyPair().privatePem);
  const std::string notKey = mDir.file("not_key.pem");
  writeAll(notKey, "hello");
  const std::string shortFile = mDir.file("short.log");
  writeAll(shortFile, std::string(100, 'z'));
  const std::string fifo = mDir.file("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // expected part of standard error
  } cases[] = {
      {"wrong key", {"-k", otherKey, file(0)}, 1, file(0) + ": the private key does not unwrap this file's key"},
      {"missing log file", {"-k", mKeyFile, file(2)}, 1, file(2) + ": cannot open: No such file or directory"},
      {"shorter than its header", {"-k", mKeyFile, shortFile}, 1, "100 bytes, shorter than the 512-byte key header"},
      {"a FIFO", {"-k", mKeyFile, fifo}, 1, fifo + ": not a regular file"},
      {"no files at the base", {"-k", mKeyFile, "-b", mDir.file("none.log")}, 1, "no log files"},
      {"missing key file", {"-k", mDir.file("absent.pem"), file(0)}, 2, "cannot open key file"},
      {"key file not PEM", {"-k", notKey, file(0)}, 2, notKey + " holds no RSA private key in PEM form"},
      {"no key", {file(0)}, 2, "usage: vexa-logread"},
      {"no files", {"-k", mKeyFile}, 2, "usage: vexa-logread"},
      {"base and files", {"-k", mKeyFile, "-b", mBase, file(0)}, 2, "usage: vexa-logread"},
      {"following files, not a base", {"-k", mKeyFile, "-f", file(0)}, 2, "usage: vexa-logread"},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
  }
}

// The tool follows the sink's files as it writes them and rotates through
// 0, 1, 2 and round again. The writer goes on once the follower has printed
// what it wrote, so that it never laps the follower; a batch may cross a
// rotation.
TEST_F(LogReadTest, FollowerPrintsEveryLineOnceThroughRotations) {
  LogMgr::logFileSize = 1500;  // about twelve lines per file
  ToolProcess follower = startTool({"-f", "-k", mKeyFile, "-b", mBase});
  FileLogger sink;
  sink.enable();
  std::string expect;
  const int kLines = 80;
  const int kBatch = 5;
  for (int k = 0; k < kLines; ++k) {
    const std::string msg = "message " + std::to_string(k) + " of the followed log";
    sink.doLog(LOG_HIGH, msg.c_str(), "Crypt", 12, 77, "01:02:03.004");
    expect += sinkLine(msg);
    if ((k + 1) % kBatch == 0) {
      ASSERT_TRUE(follower.waitForLines(k + 1)) << "after line " << k << ":\n" << follower.out();
    }
  }
  // The rotation went round: file 0 was started again.
  std::vector<std::string> now0 = lines(0);
  ASSERT_FALSE(now0.empty());
  EXPECT_NE(now0.front(), sinkLine("message 0 of the followed log"));

  EXPECT_EQ(follower.stop(SIGINT), 0);
  EXPECT_EQ(follower.out(), expect);
  EXPECT_EQ(readAll(mDir.file("tool.err")), "");
}

// A record not yet complete at the end of the followed file is waited for,
// however the writes split it; once the writer has gone on to the next
// file, one still incomplete is reported as cut short.
TEST_F(LogReadTest, FollowerWaitsForATornRecordUntilTheWriterMovesOn) {
  const std::vector<std::string> written = writeLog(3, 40);
  const std::string src = readAll(file(0));
  const std::vector<size_t> at = recordOffsets(src);
  ASSERT_EQ(at.size(), 3u);

  const std::string base = mDir.file("live.log");
  append(base + "0", src.substr(0, 300));  // the key header, in part
  ToolProcess follower = startTool({"-f", "-k", mKeyFile, "-b", base});
  // Each write completes one record and leaves the next one torn.
  append(base + "0", src.substr(300, at[1] + 40 - 300));
  ASSERT_TRUE(follower.waitForLines(1)) << follower.out();
  append(base + "0", src.substr(at[1] + 40, at[2] + 20 - (at[1] + 40)));
  ASSERT_TRUE(follower.waitForLines(2)) << follower.out();
  EXPECT_EQ(readAll(mDir.file("tool.err")), "");

  // The writer moves on, leaving record 2 of file 0 cut short.
  append(base + "1", src.substr(0, 512) + src.substr(at[2]));
  ASSERT_TRUE(follower.waitForLines(3)) << follower.out();
  EXPECT_EQ(follower.stop(SIGTERM), 1);
  EXPECT_EQ(follower.out(), written[0] + written[1] + written[2]);
  EXPECT_EQ(readAll(mDir.file("tool.err")), "vexa-logread: " + base + "0: record at offset " + std::to_string(at[2]) +
                                                " runs past the end of the file (write cut short)\n");
}

// What a crash leaves at the end of a rotated set: an empty file (the
// rotation had opened it) is said on standard error and counts as read;
// zero bytes where the size reached the disk before the data end the file,
// cut short, after the lines before them.
TEST_F(LogReadTest, ToolTakesAnEmptyFileAsPartOfTheSetAndZerosAsACutEnd) {
  const std::vector<std::string> written = writeLog(3);
  const std::string good = readAll(file(0));
  writeAll(file(1), "");
  utimbuf older{1000, 1000};
  ASSERT_EQ(utime(file(0).c_str(), &older), 0);
  const std::string empty = file(1) + ": empty file, no key and no records (a crash right after a rotation opened it)";

  ToolRun set = runTool({"-k", mKeyFile, "-b", mBase});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, joined(written));
  EXPECT_EQ(set.err, "vexa-logread: " + empty + "\n");

  const std::string zeroed = mDir.file("zeroed.log");
  writeAll(zeroed, good + std::string(4096, '\0'));
  ToolRun cut = runTool({"-k", mKeyFile, file(1), zeroed});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, joined(written));
  EXPECT_EQ(cut.err, "vexa-logread: " + empty + "\nvexa-logread: " + zeroed + ": record at offset " +
                         std::to_string(good.size()) + " runs into zero bytes from offset " +
                         std::to_string(good.size()) +
                         " to the end of the file (write cut short: the size reached the disk before the data)\n");
}

// The followed file may read as zeros where the file system has grown it
// ahead of its data, and a file the writer has just opened is empty: both
// are an end not yet written, waited for like a torn record. An empty file
// the writer has left is said, and is no failure.
TEST_F(LogReadTest, FollowerWaitsOutZerosAndAnEmptyFile) {
  const std::vector<std::string> written = writeLog(3, 40);
  const std::string src = readAll(file(0));
  const std::vector<size_t> at = recordOffsets(src);
  ASSERT_EQ(at.size(), 3u);

  const std::string base = mDir.file("live.log");
  writeAll(base + "0", "");
  ToolProcess follower = startTool({"-f", "-k", mKeyFile, "-b", base});
  // The writer moves on to file 1, where record 2 reads as zeros at first.
  const size_t two = at[2];
  writeAll(base + "1", src.substr(0, two) + std::string(src.size() - two, '\0'));
  ASSERT_TRUE(follower.waitForLines(2)) << follower.out();
  int fd = open((base + "1").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, src.data() + two, src.size() - two, static_cast<off_t>(two)),
            static_cast<ssize_t>(src.size() - two));
  close(fd);
  ASSERT_TRUE(follower.waitForLines(3)) << follower.out();
  EXPECT_EQ(follower.stop(SIGTERM), 0);
  EXPECT_EQ(follower.out(), written[0] + written[1] + written[2]);
  EXPECT_EQ(readAll(mDir.file("tool.err")), "vexa-logread: " + base +
                                                "0: empty file, no key and no records (a crash right after a "
                                                "rotation opened it)\n");
}
