// The vexa-logread tool's choices of what to print: lines by level and
// pattern, JSON objects that stay valid whatever a line holds, a summary
// of what was checked, and its help, version and error texts. The files
// are written by the file sink, or for bytes the sink cannot make, with
// the sink's cipher and framing by the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "LogReadTest.h"
#include "StrictJson.h"
#include "vexa/Crypt.h"
#include "vexa/Version.h"

using namespace Vexa;
using VexaTest::JsonValue;
using VexaTest::parseStrictJson;
using VexaTest::readAll;
using VexaTest::recordOffsets;
using VexaTest::setKeySetting;
using VexaTest::testKeyPair;
using VexaTest::ToolProcess;
using VexaTest::ToolRun;
using VexaTest::writeAll;

namespace {

struct Logged {
  log_level level;
  std::string message;
  const char* source;
  unsigned int line;
};

class LogReadToolTest : public VexaTest::LogReadTest {
 protected:
  // Writes the lines with a sink of its own into file 0 and returns what
  // it wrote.
  std::vector<std::string> writeLines(const std::vector<Logged>& lines) {
    FileLogger sink;
    sink.enable();
    for (const Logged& l : lines) sink.doLog(l.level, l.message.c_str(), l.source, l.line, 4242, "10:20:30.456");
    return lines0();
  }
  std::vector<std::string> lines0() const { return lines(0); }

  // A log file of the given plaintexts, framed and encrypted as the sink
  // does, for bytes that no doLog call can produce.
  void writeRecords(const std::string& path, const std::vector<std::string>& plain) {
    Crypt crypt(RSA_KEY_FILE, nullptr, nullptr);
    std::string bytes(reinterpret_cast<const char*>(crypt.getEncryptedAESKey()), Crypt::kWrappedKeyLen);
    for (const std::string& p : plain) {
      ASSERT_EQ(crypt.generateAesIV(), 0);
      std::string cipher(p.size(), '\0');
      ASSERT_EQ(crypt.encryptDataWithAesGcm(reinterpret_cast<const unsigned char*>(p.data()),
                                            static_cast<unsigned int>(p.size()),
                                            reinterpret_cast<unsigned char*>(&cipher[0])),
                static_cast<int>(p.size()));
      const uint32_t len = static_cast<uint32_t>(p.size());
      bytes.append(reinterpret_cast<const char*>(&len), sizeof(len));
      bytes.append(reinterpret_cast<const char*>(crypt.mAesIv), Crypt::kGcmIvLen);
      bytes.append(reinterpret_cast<const char*>(crypt.mAesTag), Crypt::kTagLen);
      bytes += cipher;
    }
    writeAll(path, bytes);
  }

  // Parses every line of out as one strict JSON object.
  static std::vector<JsonValue> jsonLines(const std::string& out) {
    std::vector<JsonValue> values;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) {
        ADD_FAILURE() << "output does not end in a newline";
        break;
      }
      JsonValue v;
      std::string error;
      EXPECT_TRUE(parseStrictJson(out.substr(start, end - start), v, error))
          << error << ": " << out.substr(start, end - start);
      EXPECT_EQ(v.type, JsonValue::OBJECT);
      values.push_back(v);
      start = end + 1;
    }
    return values;
  }
};

// Watches path for opens by any process, from its construction on.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : mFd(inotify_init1(IN_CLOEXEC)) {
    if (mFd >= 0 && inotify_add_watch(mFd, path.c_str(), IN_OPEN) < 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~OpenWatch() {
    if (mFd >= 0) close(mFd);
  }
  // Whether the path was opened since the watch began, waiting up to 10 s.
  bool opened() {
    pollfd p{mFd, POLLIN, 0};
    return mFd >= 0 && poll(&p, 1, 10000) == 1;
  }

 private:
  int mFd;
};

// "field=value" for each JSON field of one line, in order, with null shown
// as null, to compare whole objects at once.
std::string fieldsOf(const JsonValue& v) {
  std::string s;
  for (const std::string& name : v.order) {
    const JsonValue& f = v[name];
    s += (s.empty() ? "" : " ") + name + "=";
    s += f.type == JsonValue::NUL ? "null" : f.text;
  }
  return s;
}

}  // namespace

TEST_F(LogReadToolTest, FiltersByLevelAndPattern) {
  const std::vector<std::string> written = writeLines({
      {LOG_VERBOSE, "link eth0 up", "Link.cpp", 1},
      {LOG_LOW, "address 10.0.0.1 added", "Addr.cpp", 2},
      {LOG_MEDIUM, "link eth1 down", "Link.cpp", 3},
      {LOG_HIGH, "route table full", "Route.cpp", 4},
      {LOG_ERROR, "link eth0 down: carrier lost", "Link.cpp", 5},
      {LOG_ERROR, "socket closed [Link.cpp:9]", "Sock.cpp", 6},
  });
  ASSERT_EQ(written.size(), 6u);
  auto pick = [&](std::initializer_list<int> which) {
    std::string s;
    for (int i : which) s += written[static_cast<size_t>(i)];
    return s;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"no filter", {}, pick({0, 1, 2, 3, 4, 5})},
      {"level V is every line", {"--level", "V"}, pick({0, 1, 2, 3, 4, 5})},
      {"level M and above", {"--level", "M"}, pick({2, 3, 4, 5})},
      {"level E alone", {"--level", "E"}, pick({4, 5})},
      {"a pattern", {"--grep", "link eth[0-9] (up|down)"}, pick({0, 2, 4})},
      {"extended syntax", {"--grep", "^(route|socket) "}, pick({3, 5})},
      {"the text, not the level or time", {"--grep", "^E |10:20"}, ""},
      {"the text, not the source", {"--grep", "Route.cpp"}, ""},
      {"a source-like tail is text", {"--grep", "Link.cpp:9"}, pick({5})},
      {"every pattern must match", {"--grep", "link", "--grep", "down"}, pick({2, 4})},
      {"patterns and a level", {"--grep", "eth0", "--level", "H"}, pick({4})},
      {"nothing matches", {"--grep", "no such text"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-k", mKeyFile};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(file(0));
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    // -b reads the same set through the same filter.
    args.back() = "-b";
    args.push_back(mBase);
    EXPECT_EQ(runTool(args).out, c.out) << c.name << " with -b";
  }

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"--level", "X"}, "vexa-logread: --level takes one of V L M H E, not X\n"},
      {{"--level", "HE"}, "vexa-logread: --level takes one of V L M H E, not HE\n"},
      {{"--grep", "(unclosed"}, "vexa-logread: bad --grep pattern '(unclosed': "},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args = {"-k", mKeyFile};
    args.insert(args.end(), b.args.begin(), b.args.end());
    args.push_back(file(0));
    ToolRun run = runTool(args);
    EXPECT_EQ(run.status, 2) << b.err;
    EXPECT_EQ(run.err.rfind(b.err, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Every object parses as strict JSON and gives back the line's fields,
// whatever bytes the text holds: quotes, backslashes, controls, DEL, C1,
// NUL, valid and invalid UTF-8; a line that does not have the log format
// keeps the fields it has, the rest null.
TEST_F(LogReadToolTest, JsonIsValidWhateverTheLineHolds) {
  const std::string cut(1200, 'x');  // longer than a record: cut, no source and line
  writeLines({
      {LOG_HIGH, "say \"hi\" \\ back\\slash", "Crypt.cpp", 12},
      {LOG_ERROR, "tab\there\nnew line \x01\x1b[31mred\x7f", "A.cpp", 1},
      {LOG_LOW, "caf\xc3\xa9 \xf0\x9d\x84\x9e \xe2\x80\xa8 and C1 \xc2\x85", "U.cpp", 2},
      {LOG_MEDIUM, "\xff\xfe \xc0\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82 end", "Bad.cpp", 3},
      {LOG_VERBOSE, "", "Empty.cpp", 4},
      {LOG_HIGH, cut, "Long.cpp", 5},
  });
  const std::string crafted = mDir.file("crafted.log");
  writeRecords(crafted, {
                            std::string("H 01:02:03.004 77 nul\0byte [Src.cpp:5]\n", 39),
                            "no fields at all\n",
                            "X 01:02:03.004 77 bad level [a.cpp:1]\n",
                            "E 01:02:03.004 4294967296 id too large [a.cpp:2]\n",
                            "M    1.5 9 padded time [b.cpp:4294967295]",
                            "L 01:02:03.004 5 bad line [c.cpp:12x]\n",
                        });
  ToolRun run = runTool({"-k", mKeyFile, "--json", file(0), crafted});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<JsonValue> objects = jsonLines(run.out);
  ASSERT_EQ(objects.size(), 12u) << run.out;

  const std::string f0 = "file=" + file(0);
  const std::string fc = "file=" + crafted;
  const std::string head = " time=10:20:30.456 pid=4242 text=";
  const std::string longText(FileLogger::kMaxLineLen - std::string("H 10:20:30.456 4242 ").size(), 'x');
  const std::vector<std::string> expect = {
      f0 + " record=1 level=H" + head + "say \"hi\" \\ back\\slash source=Crypt.cpp line=12",
      f0 + " record=2 level=E" + head + "tab\there\nnew line \x01\x1b[31mred\x7f source=A.cpp line=1",
      f0 + " record=3 level=L" + head + "caf\xc3\xa9 \xf0\x9d\x84\x9e \xe2\x80\xa8 and C1 \xc2\x85 source=U.cpp line=2",
      // Each byte outside valid UTF-8 comes back as the character of its value.
      f0 + " record=4 level=M" + head +
          "\xc3\xbf\xc3\xbe \xc3\x80\xc2\x80 \xc3\xad\xc2\xa0\xc2\x80 \xc3\xb4\xc2\x90\xc2\x80\xc2\x80 "
          "\xc3\xa2\xc2\x82 end"
          " source=Bad.cpp line=3",
      f0 + " record=5 level=V" + head + " source=Empty.cpp line=4",
      f0 + " record=6 level=H" + head + longText + " source=null line=null",
      fc + " record=1 level=H time=01:02:03.004 pid=77 text=" + std::string("nul\0byte", 8) + " source=Src.cpp line=5",
      fc + " record=2 level=null time=null pid=null text=no fields at all source=null line=null",
      fc + " record=3 level=null time=null pid=null text=X 01:02:03.004 77 bad level source=a.cpp line=1",
      fc + " record=4 level=null time=null pid=null text=E 01:02:03.004 4294967296 id too large source=a.cpp line=2",
      fc + " record=5 level=M time=1.5 pid=9 text=padded time source=b.cpp line=4294967295",
      fc + " record=6 level=L time=01:02:03.004 pid=5 text=bad line [c.cpp:12x] source=null line=null",
  };
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(fieldsOf(objects[i]), expect[i]) << i;
  for (const JsonValue& o : objects) {
    for (const char* numeric : {"record", "pid", "line"}) {
      EXPECT_TRUE(o[numeric].type == JsonValue::NUMBER || o[numeric].type == JsonValue::NUL) << numeric;
    }
  }
  // DEL, C1 and NUL are escaped, not written raw.
  for (const char* escape : {"\\u007f", "\\u0085", "\\u0000", "\\u001b", "\\t", "\\n", "\\\"", "\\\\"}) {
    EXPECT_NE(run.out.find(escape), std::string::npos) << escape;
  }

  // The checker itself refuses what is not strict JSON.
  JsonValue v;
  std::string error;
  for (const char* notJson : {"{\"a\":\"\x01\"}", "{\"a\":\"\xff\"}", "{\"a\":\"\\ud800\"}", "{\"a\":1,}",
                              "{\"a\":\"\xc0\x80\"}", "{\"a\":1} x", "{\"a\":1,\"a\":2}"}) {
    EXPECT_FALSE(parseStrictJson(notJson, v, error)) << notJson;
  }
}

// --verify reads everything and prints only a summary; the bad files are
// those the reliability scripts make: an empty file, a cut record, a
// flipped byte, a zero-filled end, a file for another key.
TEST_F(LogReadToolTest, VerifySumsUpFilesRecordsBytesAndEveryProblem) {
  const std::vector<std::string> written = writeLog(4);
  const std::string good = readAll(file(0));
  const std::vector<size_t> at = recordOffsets(good);
  ASSERT_EQ(at.size(), 4u);
  const std::string empty = mDir.file("empty.log");
  writeAll(empty, "");
  const std::string cut = mDir.file("cut.log");
  writeAll(cut, good.substr(0, good.size() - 3));
  const std::string flipped = mDir.file("flipped.log");
  std::string damaged = good;
  damaged[at[1] + 40] = static_cast<char>(damaged[at[1] + 40] ^ 0x04);
  writeAll(flipped, damaged);
  const std::string badLength = mDir.file("bad_length.log");
  std::string longer = good;
  const uint32_t impossible = 5000;
  memcpy(&longer[at[2]], &impossible, sizeof(impossible));
  writeAll(badLength, longer);
  const std::string zeros = mDir.file("zeros.log");
  writeAll(zeros, good.substr(0, at[3]) + std::string(good.size() - at[3] + 1000, '\0'));
  const std::string other = mDir.file("other.log");
  {
    setKeySetting(filePubKey, VexaTest::otherKeyPair().publicPem);
    FileLogger::logFilePath = other.c_str();
    FileLogger sink;
    sink.enable();
    sink.doLog(LOG_HIGH, "for another key", "Crypt", 1, 1, "01:02:03.004");
    setKeySetting(filePubKey, testKeyPair().publicPem);
    FileLogger::logFilePath = mBase.c_str();
  }
  const std::string otherFile = other + "0";
  const std::vector<std::string> files = {file(0), empty, cut, flipped, badLength, zeros, otherFile};
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += readAll(f).size();

  std::vector<std::string> args = {"-k", mKeyFile, "--verify"};
  args.insert(args.end(), files.begin(), files.end());
  ToolRun text = runTool(args);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "");
  const size_t records = 4 + 3 + 1 + 2 + 3;
  EXPECT_EQ(text.out,
            "files: 7\nrecords: " + std::to_string(records) + "\nmatching: " + std::to_string(records) +
                "\nbytes: " + std::to_string(bytes) + "\nproblems: 6\n" +  //
                "empty_file: " + empty +
                ": empty file, no key and no records (a crash right after a rotation opened it)\n" +  //
                "torn_end: " + cut + ": record at offset " + std::to_string(at[3]) +
                " runs past the end of the file (write cut short)\n" +  //
                "failed_authentication: " + flipped + ": record at offset " + std::to_string(at[1]) +
                " fails its authentication tag (corrupt)\n" +  //
                "bad_length: " + badLength + ": record at offset " + std::to_string(at[2]) +
                " claims 5000 bytes, more than a line can have (corrupt)\n" +  //
                "zero_tail: " + zeros + ": record at offset " + std::to_string(at[3]) +
                " runs into zero bytes from offset " + std::to_string(at[3]) +
                " to the end of the file (write cut short: the size reached the disk before the data)\n" +  //
                "wrong_key: " + otherFile + ": the private key does not unwrap this file's key (wrong key?)\n");

  args.insert(args.begin() + 3, {"--json", "--level", "E"});
  ToolRun json = runTool(args);
  EXPECT_EQ(json.status, 1);
  std::vector<JsonValue> summary = jsonLines(json.out);
  ASSERT_EQ(summary.size(), 1u) << json.out;
  const JsonValue& s = summary[0];
  EXPECT_EQ(fieldsOf(s), "files=7 records=" + std::to_string(records) + " matching=0 bytes=" + std::to_string(bytes) +
                             " problems= status=1");
  const JsonValue& problems = s["problems"];
  ASSERT_EQ(problems.items.size(), 6u);
  struct Expect {
    std::string file;
    size_t offset;
    const char* kind;
    bool failed;
  } expect[] = {
      {empty, 0, "empty_file", false},
      {cut, at[3], "torn_end", true},
      {flipped, at[1], "failed_authentication", true},
      {badLength, at[2], "bad_length", true},
      {zeros, at[3], "zero_tail", true},
      {otherFile, 0, "wrong_key", true},
  };
  for (size_t i = 0; i < problems.items.size(); ++i) {
    const JsonValue& p = problems.items[i];
    EXPECT_EQ(p["file"].text, expect[i].file) << i;
    EXPECT_EQ(p["offset"].text, std::to_string(expect[i].offset)) << i;
    EXPECT_EQ(p["kind"].text, expect[i].kind) << i;
    EXPECT_EQ(p["failed"].type, JsonValue::BOOL) << i;
    EXPECT_EQ(p["failed"].boolean, expect[i].failed) << i;
    std::vector<std::string> ignored;
    EXPECT_EQ(p["text"].text, LogReader::explain(read(expect[i].file, ignored))) << i;
  }

  // Only an empty file besides good ones: no failure.
  ToolRun fine = runTool({"-k", mKeyFile, "--verify", "--json", file(0), empty});
  EXPECT_EQ(fine.status, 0) << fine.out;
  ASSERT_EQ(jsonLines(fine.out).size(), 1u);
  EXPECT_EQ(jsonLines(fine.out)[0]["status"].text, "0");
}

TEST_F(LogReadToolTest, HelpVersionAndErrorsNameTheProgram) {
  const std::string usage = "usage: vexa-logread -k KEY.pem";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected start of standard output
    std::string err;  // expected start of standard error
  } cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"--help"}, 0, usage, ""},
      {{"--help", "-k", "key.pem", "no-such-file"}, 0, usage, ""},
      {{"--version"}, 0, "vexa-logread ", ""},
      {{"--bogus"}, 2, "", "vexa-logread: bad option --bogus\n" + usage},
      {{"-x", "-k", mKeyFile, "f"}, 2, "", "vexa-logread: bad option -x\n" + usage},
      {{"-fx", "-k", mKeyFile}, 2, "", "vexa-logread: bad option -x\n" + usage},
      {{"--json=yes"}, 2, "", "vexa-logread: bad option --json=yes\n"},
      {{"-k"}, 2, "", "vexa-logread: missing argument for -k\n" + usage},
      {{"--grep"}, 2, "", "vexa-logread: missing argument for --grep\n" + usage},
      {{"-k", mKeyFile}, 2, "", usage},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args);
    const std::string name = c.args[0];
    EXPECT_EQ(run.status, c.status) << name;
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << name << ": " << run.out;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << name << ": " << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << name;
    }
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "") << name;
    }
#ifdef VEXA_LOGREAD_PATH
    EXPECT_EQ(run.err.find(VEXA_LOGREAD_PATH), std::string::npos) << name << ": " << run.err;
#endif
  }
  ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.out, std::string("vexa-logread ") + libraryVersion() + "\n");
}

// -f takes the same choices: JSON lines of the chosen level as the sink
// writes them, or, with --verify, a summary once stopped.
TEST_F(LogReadToolTest, FollowerFiltersPrintsJsonAndSumsUp) {
  ToolProcess follower = startTool({"-f", "--json", "--level", "E", "--grep", "disk", "-k", mKeyFile, "-b", mBase});
  {
    FileLogger sink;
    sink.enable();
    sink.doLog(LOG_HIGH, "disk almost full", "Disk.cpp", 1, 9, "01:02:03.004");
    sink.doLog(LOG_ERROR, "disk full", "Disk.cpp", 2, 9, "01:02:03.005");
    sink.doLog(LOG_ERROR, "link down", "Link.cpp", 3, 9, "01:02:03.006");
    sink.doLog(LOG_ERROR, "disk gone", "Disk.cpp", 4, 9, "01:02:03.007");
  }
  ASSERT_TRUE(follower.waitForLines(2)) << follower.out();
  EXPECT_EQ(follower.stop(SIGINT), 0);
  std::vector<JsonValue> objects = jsonLines(follower.out());
  ASSERT_EQ(objects.size(), 2u) << follower.out();
  EXPECT_EQ(fieldsOf(objects[0]),
            "file=" + file(0) + " record=2 level=E time=01:02:03.005 pid=9 text=disk full source=Disk.cpp line=2");
  EXPECT_EQ(fieldsOf(objects[1]),
            "file=" + file(0) + " record=4 level=E time=01:02:03.007 pid=9 text=disk gone source=Disk.cpp line=4");

  // The follower reads what the set holds before it waits for a signal, so
  // once it has the file open, a stop comes after that reading.
  OpenWatch watch(file(0));
  ToolProcess verifier = startTool({"-f", "--verify", "-k", mKeyFile, "-b", mBase});
  ASSERT_TRUE(watch.opened());
  EXPECT_EQ(verifier.stop(SIGTERM), 0);
  EXPECT_EQ(verifier.out(),
            "files: 1\nrecords: 4\nmatching: 4\nbytes: " + std::to_string(readAll(file(0)).size()) + "\nproblems: 0\n");
}
