// The encrypted file sink, side by side with its floor in one program:
//   BM_EncryptedFileLine/ours   the sink writing each line at once
//   BM_EncryptedFileBatch/ours  the sink gathering lines for one write, as
//                               the logging thread does when several wait
//   BM_EncryptedFileLine/floor  AES-256-GCM with a reused context, 12 random
//                               IV bytes from OpenSSL and one write per record
// and lines reaching the file through the log manager with 1 and with 64
// threads logging as fast as they can (BM_FileSinkProducers/1 and /64), and
// with one thread and the file synced once a second, never, or after every
// write (BM_FileSync/default, /never, /each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

using namespace Vexa;

namespace {

constexpr char kStamp[] = "07:05:09.042";
const std::string kMessage = "link eth0 up after 3 tries, carrier on, mtu 1500";

// A fresh RSA-4096 public key in filePubKey, made once per run.
void setFileKey() {
  static bool done = [] {
    EVP_PKEY* key = EVP_RSA_gen(4096);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(len));
    pem.copy(filePubKey, sizeof(filePubKey) - 1);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return true;
  }();
  (void)done;
}

// A directory of its own, removed afterwards.
class BenchDir {
 public:
  BenchDir() : mPath(std::filesystem::temp_directory_path().string() + "/vexa_bench.XXXXXX") {
    if (mkdtemp(&mPath[0]) == nullptr) mPath.clear();
  }
  ~BenchDir() {
    if (!mPath.empty()) std::filesystem::remove_all(mPath);
  }
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

void sinkLines(benchmark::State& state, bool gathered) {
  setFileKey();
  BenchDir dir;
  std::string base = dir.path() + "/vexad.log";
  // The settings are shared with the manager's own sink (BM_FileSinkProducers).
  const char* savedPath = FileLogger::logFilePath;
  const uint8_t savedFiles = LogMgr::numLogFiles;
  const uint32_t savedSize = LogMgr::logFileSize;
  FileLogger::logFilePath = base.c_str();
  LogMgr::numLogFiles = 2;
  LogMgr::logFileSize = 256u << 20;
  FileLogger sink;
  sink.enable();
  if (!sink.isEnabled()) state.SkipWithError("file sink did not enable");
  for (auto _ : state) {
    if (gathered) {
      sink.addLine(LOG_MEDIUM, kMessage.c_str(), "Netlink.cpp", 1234, 12345, kStamp);
    } else {
      sink.doLog(LOG_MEDIUM, kMessage.c_str(), "Netlink.cpp", 1234, 12345, kStamp);
    }
  }
  sink.flush();
  state.SetItemsProcessed(state.iterations());
  FileLogger::logFilePath = savedPath;
  LogMgr::numLogFiles = savedFiles;
  LogMgr::logFileSize = savedSize;
}

void BM_EncryptedFileLineOurs(benchmark::State& state) { sinkLines(state, false); }
void BM_EncryptedFileBatchOurs(benchmark::State& state) { sinkLines(state, true); }

// The floor: the same line text, the cheapest sound way to get it encrypted
// into a file record by record.
void BM_EncryptedFileLineFloor(benchmark::State& state) {
  BenchDir dir;
  int fd = open((dir.path() + "/floor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  unsigned char key[32];
  RAND_bytes(key, sizeof(key));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  unsigned char record[32 + 1024];
  off_t written = 0;
  for (auto _ : state) {
    char line[1024];
    int len = snprintf(line, sizeof(line), "%c %12s %u %s [%s:%u]\n", 'M', kStamp, 12345u, kMessage.c_str(),
                       "Netlink.cpp", 1234u);
    int n = 0;
    int fin = 0;
    RAND_bytes(record + 4, 12);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, record + 4);
    EVP_EncryptUpdate(ctx, record + 32, &n, reinterpret_cast<unsigned char*>(line), len);
    EVP_EncryptFinal_ex(ctx, record + 32 + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, record + 16);
    uint32_t cipherLen = static_cast<uint32_t>(n + fin);
    memcpy(record, &cipherLen, 4);
    written += write(fd, record, 32 + cipherLen);
    if (written >= (256 << 20)) {  // the sink's rotation, roughly
      ftruncate(fd, 0);
      lseek(fd, 0, SEEK_SET);
      written = 0;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EncryptedFileLineOurs)->Name("BM_EncryptedFileLine/ours");
BENCHMARK(BM_EncryptedFileBatchOurs)->Name("BM_EncryptedFileBatch/ours");
BENCHMARK(BM_EncryptedFileLineFloor)->Name("BM_EncryptedFileLine/floor");

// The whole records in path between offsets from and to: walks the length
// fields of what one read of that range returns.
uint64_t recordsBetween(const std::string& path, off_t from, off_t to) {
  if (to <= from) return 0;
  std::vector<unsigned char> data(static_cast<size_t>(to - from));
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd >= 0 ? pread(fd, data.data(), data.size(), from) : -1;
  if (fd >= 0) close(fd);
  uint64_t count = 0;
  size_t offset = 0;
  while (got > 0 && offset + 32 <= static_cast<size_t>(got)) {
    uint32_t len = 0;
    memcpy(&len, &data[offset], 4);
    if (offset + 32 + len > static_cast<size_t>(got)) break;
    offset += 32 + len;
    ++count;
  }
  return count;
}

off_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Holds the producer threads until the window opens, so that the window
// measures logging alone, not the starting of threads.
class StartGate {
 public:
  explicit StartGate(int threads) : mWaiting(threads) {}
  // A producer: announces itself and waits for open().
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (--mWaiting == 0) mAllHere.notify_one();
    mOpened.wait(lock, [this] { return mOpen; });
  }
  // The benchmark: waits until every producer waits, then lets them go.
  void open() {
    std::unique_lock<std::mutex> lock(mMutex);
    mAllHere.wait(lock, [this] { return mWaiting == 0; });
    mOpen = true;
    mOpened.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mAllHere;
  std::condition_variable mOpened;
  int mWaiting;
  bool mOpen = false;
};

// The manager with its file sink on: one file of 1 GiB, in the system's
// temporary directory (on a disk, for the syncs to mean anything).
LogMgr* fileManager() {
  static BenchDir dir;
  static const std::string base = dir.path() + "/mgr.log";
  static LogMgr* mgr = [] {
    setFileKey();
    FileLogger::logFilePath = base.c_str();
    LogMgr::setProcessName("vexad");
    LogMgr::setNumLogFiles(1);
    LogMgr::setLogFileSize(1024);
    LogMgr* m = LogMgr::getInstance();
    m->enableLog(LOG_TYPE_FILE);
    return m;
  }();
  return mgr;
}

// Lines that reach the file per second while producers threads log for a
// fixed window: the records written within the window count.
void BM_FileSinkProducers(benchmark::State& state) {
  LogMgr* mgr = fileManager();
  const std::string file = std::string(FileLogger::logFilePath) + "0";
  const int producers = static_cast<int>(state.range(0));
  constexpr auto kWindow = std::chrono::milliseconds(300);
  uint64_t total = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    StartGate gate(producers);
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t) {
      threads.emplace_back([&stop, &gate, mgr, t] {
        gate.arriveAndWait();
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
          mgr->doLog(LOG_HIGH, "src/Worker.cpp", 40, "producer %d line %d of the load", t, i);
        }
      });
    }
    off_t start = sizeOf(file);
    auto begin = std::chrono::steady_clock::now();
    gate.open();
    std::this_thread::sleep_for(kWindow);
    off_t end = sizeOf(file);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    stop = true;
    for (auto& th : threads) th.join();
    // A rotation in the window (the file began again) counts its new part.
    total += end >= start ? recordsBetween(file, start, end) : recordsBetween(file, Crypt::kWrappedKeyLen, end);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // The logging thread empties the queue before the next round.
    mgr->flush();
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_FileSinkProducers)->Arg(1)->Arg(64)->UseManualTime()->Iterations(3);

// Lines that reach the file per second while one thread logs as fast as it
// can for one sync interval, with the file's sync window at its default
// (a sync a second), never syncing, and syncing after every write. A round
// that could meet the rotation is preceded by lines that bring it about,
// outside the timing, so that every timed round counts in one file.
void syncWindow(benchmark::State& state, std::chrono::milliseconds interval) {
  LogMgr* mgr = fileManager();
  const std::string file = std::string(FileLogger::logFilePath) + "0";
  constexpr off_t kRoom = 512 << 20;  // more than a round writes
  uint64_t total = 0;
  for (auto _ : state) {
    mgr->setSyncInterval(FileLogger::kNeverSync);
    while (sizeOf(file) > static_cast<off_t>(LogMgr::logFileSize) - kRoom) {
      for (int i = 0; i < 10000; ++i) mgr->doLog(LOG_HIGH, "src/Worker.cpp", 40, "filler line %d", i);
      mgr->flush();
    }
    mgr->setSyncInterval(interval);
    std::atomic<bool> stop{false};
    off_t start = sizeOf(file);
    auto begin = std::chrono::steady_clock::now();
    std::thread producer([&stop, mgr] {
      for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        mgr->doLog(LOG_HIGH, "src/Worker.cpp", 40, "producer 0 line %d of the load", i);
      }
    });
    std::this_thread::sleep_for(FileLogger::kDefaultSyncInterval);
    off_t end = sizeOf(file);
    auto elapsed = std::chrono::steady_clock::now() - begin;
    stop = true;
    producer.join();
    total += recordsBetween(file, start, end);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    mgr->flush();
  }
  mgr->setSyncInterval(FileLogger::kDefaultSyncInterval);
  state.SetItemsProcessed(static_cast<int64_t>(total));
}

void BM_FileSyncDefault(benchmark::State& state) { syncWindow(state, FileLogger::kDefaultSyncInterval); }
void BM_FileSyncNever(benchmark::State& state) { syncWindow(state, FileLogger::kNeverSync); }
void BM_FileSyncEach(benchmark::State& state) { syncWindow(state, std::chrono::milliseconds(0)); }

BENCHMARK(BM_FileSyncDefault)->Name("BM_FileSync/default")->UseManualTime()->Iterations(3);
BENCHMARK(BM_FileSyncNever)->Name("BM_FileSync/never")->UseManualTime()->Iterations(3);
BENCHMARK(BM_FileSyncEach)->Name("BM_FileSync/each")->UseManualTime()->Iterations(3);

}  // namespace
