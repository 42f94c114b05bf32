// LogMgr::doLog side by side with spdlog in one program (an accepted line
// to standard output is in stdout_bench):
//   BM_FilteredLine/ours, /spdlog      a line below the threshold
//   BM_FileBurst/ours, /spdlog_async   the caller's cost per line of a burst
//                                      of 4000 lines of 73 bytes from one
//                                      thread, the file sink the only one
//                                      (ours; spdlog's async logger with its
//                                      file sink and a queue that holds the
//                                      whole burst, so it never blocks), the
//                                      writer draining between bursts
//                                      outside the timing
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

namespace {

using Vexa::LogMgr;

constexpr int kBurst = 4000;
// Each burst line's message is 73 bytes: "link eth0 up after 1234 tries, ..."
constexpr char kBurstFormat[] = "link %s up after %04d tries, carrier on, mtu %d, qdisc %s, state %s";
constexpr char kBurstFmt[] = "link {} up after {:04d} tries, carrier on, mtu {}, qdisc {}, state {}";

// A directory of its own, removed with its files at exit. The path is kept
// in a string that is never destroyed: the exit handler runs after the
// destructors of statics made before it was registered.
const std::string& benchDir() {
  static const std::string& dir = *[] {
    auto* path = new std::string(std::filesystem::temp_directory_path().string() + "/vexa_log_bench.XXXXXX");
    if (mkdtemp(&(*path)[0]) == nullptr) {
      path->clear();
    } else {
      atexit([] { std::filesystem::remove_all(benchDir()); });
    }
    return path;
  }();
  return dir;
}

// The manager, with the file sink set up before it is built (a fresh
// RSA-4096 file key) and every sink off.
LogMgr* manager() {
  static LogMgr* mgr = [] {
    EVP_PKEY* key = EVP_RSA_gen(4096);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string(data, static_cast<size_t>(len)).copy(Vexa::filePubKey, sizeof(Vexa::filePubKey) - 1);
    BIO_free(bio);
    EVP_PKEY_free(key);
    static const std::string base = benchDir() + "/vexad.log";
    Vexa::FileLogger::logFilePath = base.c_str();
    LogMgr::setProcessName("vexad");
    LogMgr::setNumLogFiles(2);
    LogMgr::setLogFileSize(1024);
    return LogMgr::getInstance();
  }();
  return mgr;
}

std::shared_ptr<spdlog::logger> spdlogStdout() {
  static auto logger = [] {
    auto l = spdlog::stdout_logger_mt("bench_stdout");
    l->set_pattern("%L %H:%M:%S.%e %t %v [%s:%#]");
    return l;
  }();
  return logger;
}

void BM_FilteredLineOurs(benchmark::State& state) {
  LogMgr* mgr = manager();
  mgr->enableLog(Vexa::LOG_TYPE_IO);
  mgr->setLogLevel(Vexa::LOG_HIGH);
  for (auto _ : state) {
    LogMgr::getInstance()->doLog(Vexa::LOG_LOW, "src/utils/Netlink", 88, "link %s up after %d tries", "eth0", 3);
    benchmark::ClobberMemory();
  }
  mgr->disableLog(Vexa::LOG_TYPE_IO);
  mgr->setLogLevel(Vexa::LOG_LOW);
}

void BM_FilteredLineSpdlog(benchmark::State& state) {
  auto logger = spdlogStdout();
  logger->set_level(spdlog::level::warn);
  for (auto _ : state) {
    logger->info("link {} up after {} tries", "eth0", 3);
    benchmark::ClobberMemory();
  }
}

void BM_FileBurstOurs(benchmark::State& state) {
  LogMgr* mgr = manager();
  mgr->enableLog(Vexa::LOG_TYPE_FILE);
  if (snprintf(nullptr, 0, kBurstFormat, "eth0", 1234, 1500, "noop", "UP") != 73) {
    state.SkipWithError("the burst line is not 73 bytes");
  }
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      mgr->doLog(Vexa::LOG_HIGH, "src/utils/Netlink", 88, kBurstFormat, "eth0", i, 1500, "noop", "UP");
    }
    state.PauseTiming();
    mgr->flush();  // the writer has emptied its queue
    state.ResumeTiming();
  }
  mgr->disableLog(Vexa::LOG_TYPE_FILE);
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_FileBurstSpdlogAsync(benchmark::State& state) {
  // Twice the burst: the queue never fills, so the caller never blocks and
  // no line is lost.
  static auto logger = [] {
    spdlog::init_thread_pool(2 * kBurst, 1);
    auto l = spdlog::basic_logger_mt<spdlog::async_factory>("bench_async", benchDir() + "/spdlog.log", true);
    l->set_pattern("%L %H:%M:%S.%e %t %v [%s:%#]");
    return l;
  }();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) logger->warn(kBurstFmt, "eth0", i, 1500, "noop", "UP");
    state.PauseTiming();
    while (spdlog::thread_pool()->queue_size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.ResumeTiming();
  }
  if (spdlog::thread_pool()->overrun_counter() != 0) state.SkipWithError("spdlog's queue overran");
  state.SetItemsProcessed(state.iterations() * kBurst);
}

}  // namespace

BENCHMARK(BM_FilteredLineOurs)->Name("BM_FilteredLine/ours");
BENCHMARK(BM_FilteredLineSpdlog)->Name("BM_FilteredLine/spdlog");
BENCHMARK(BM_FileBurstOurs)->Name("BM_FileBurst/ours")->Iterations(200);
BENCHMARK(BM_FileBurstSpdlogAsync)->Name("BM_FileBurst/spdlog_async")->Iterations(200);
