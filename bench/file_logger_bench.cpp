// Lines per second through the encrypted file sink, next to the library's
// GCM call alone and OpenSSL's own AES-256-GCM on the same line sizes (the
// reference: what encryption alone costs per line).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vexa/Crypt.h"
#include "vexa/FileLogger.h"
#include "vexa/LogMgr.h"

using namespace Vexa;

namespace {

// Line sizes as the sink writes them, header included ("M hh:mm:ss.mmm tid
// message [file:line]\n").
constexpr int kLineSizes[] = {64, 128, 256, 512, 999};
constexpr int kLineOverhead = 36;  // everything around the message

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

std::string message(int lineSize) { return std::string(static_cast<size_t>(lineSize - kLineOverhead), 'm'); }

void BM_FileLoggerLine(benchmark::State& state) {
  setFileKey();
  std::string dir = std::filesystem::temp_directory_path().string() + "/vexa_bench.XXXXXX";
  if (mkdtemp(&dir[0]) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string base = dir + "/vexad.log";
  FileLogger::logFilePath = base.c_str();
  LogMgr::numLogFiles = 2;
  LogMgr::logFileSize = 64u << 20;
  {
    FileLogger sink;
    sink.enable();
    if (!sink.isEnabled()) state.SkipWithError("file sink did not enable");
    const std::string msg = message(static_cast<int>(state.range(0)));
    for (auto _ : state) sink.doLog(LOG_MEDIUM, msg.c_str(), "Netlink.cpp", 1234, 12345, "07:05:09.042");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
  }
  std::filesystem::remove_all(dir);
}

void BM_CryptGcm(benchmark::State& state) {
  setFileKey();
  Crypt crypt(RSA_KEY_FILE, nullptr, nullptr);
  std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 'm');
  std::vector<unsigned char> out(in.size());
  for (auto _ : state) {
    crypt.generateAesIV();
    benchmark::DoNotOptimize(crypt.encryptDataWithAesGcm(in.data(), static_cast<unsigned int>(in.size()), out.data()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// OpenSSL alone: one context keyed once, a fresh random IV per line.
void BM_OpenSslGcm(benchmark::State& state) {
  unsigned char key[32];
  unsigned char iv[12];
  unsigned char tag[16];
  RAND_bytes(key, sizeof(key));
  std::vector<unsigned char> in(static_cast<size_t>(state.range(0)), 'm');
  std::vector<unsigned char> out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  for (auto _ : state) {
    int n = 0;
    int fin = 0;
    RAND_bytes(iv, sizeof(iv));
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof(tag), tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void lineSizes(benchmark::internal::Benchmark* b) {
  for (int size : kLineSizes) b->Arg(size);
}

}  // namespace

BENCHMARK(BM_FileLoggerLine)->Apply(lineSizes);
BENCHMARK(BM_CryptGcm)->Apply(lineSizes);
BENCHMARK(BM_OpenSslGcm)->Apply(lineSizes);
