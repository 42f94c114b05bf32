#include "TestKeys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace VexaTest {

namespace {

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directory of the running test binary.
std::string binaryDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string generatePrivatePem() {
  EVP_PKEY* key = EVP_RSA_gen(4096);
  BIO* bio = BIO_new(BIO_s_mem());
  if (key == nullptr || bio == nullptr ||
      PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("RSA key generation failed");
  }
  std::string pem = bioText(bio);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Holds an exclusive lock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : mFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (mFd >= 0) flock(mFd, LOCK_EX);
  }
  ~FileLock() {
    if (mFd >= 0) close(mFd);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int mFd;
};

// The cached private key of this name, generated and stored atomically
// (write to a private temporary file, then rename) when missing. The test
// cases of a fresh build start many at once: a lock per key lets one of
// them generate it while the others wait and read it, instead of each
// spending seconds on a key of its own.
std::string cachedPrivatePem(const std::string& name) {
  std::string dir = binaryDir() + "/test_keys";
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + name + ".pem";
  FileLock lock(path + ".lock");
  std::string pem = readFile(path);
  if (pem.find("END RSA PRIVATE KEY") != std::string::npos) return pem;
  pem = generatePrivatePem();
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()) || close(fd) != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot store the test key in " + dir);
  }
  return pem;
}

RsaKeyPair makePair(const std::string& name) {
  RsaKeyPair pair;
  pair.privatePem = cachedPrivatePem(name);
  BIO* in = BIO_new_mem_buf(pair.privatePem.data(), static_cast<int>(pair.privatePem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  if (key == nullptr || out == nullptr || PEM_write_bio_PUBKEY(out, key) != 1) {
    throw std::runtime_error("cannot read the cached test key " + name);
  }
  pair.publicPem = bioText(out);
  BIO_free(out);
  EVP_PKEY_free(key);
  BIO_free(in);
  return pair;
}

}  // namespace

const RsaKeyPair& testKeyPair() {
  static const RsaKeyPair pair = makePair("rsa4096-main");
  return pair;
}

const RsaKeyPair& otherKeyPair() {
  static const RsaKeyPair pair = makePair("rsa4096-other");
  return pair;
}

}  // namespace VexaTest
