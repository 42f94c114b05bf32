/*
 * Decodes an encrypted log held in memory: a 512-byte RSA-wrapped key, then records that each
 * carry their own length, IV and tag. decodeRawLog unwraps the key once and passes it to
 * gcmDecrypt for each record. Decoding stops at the first bad record but keeps those before it, so
 * complete tells a full decode from a partial one.
 */
#include "RawLog.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace VexaTest {

namespace {

bool unwrapKey(const std::string& wrapped, const std::string& privatePem, unsigned char key[32]) {
  BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY_CTX* ctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  unsigned char out[512];
  size_t outLen = sizeof(out);
  // outLen goes in as the buffer's capacity and comes back as the plaintext size. Anything but 32
  // bytes is refused, since the result is used as an AES-256 key.
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, out, &outLen, reinterpret_cast<const unsigned char*>(wrapped.data()),
                             wrapped.size()) == 1 &&
            outLen == 32;
  if (ok) memcpy(key, out, 32);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool gcmDecrypt(const unsigned char key[32], const unsigned char* iv, const unsigned char* tag,
                const unsigned char* in, int len, std::string& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.assign(static_cast<size_t>(len), '\0');
  int n = 0;
  int fin = 0;
  // The order matters: the cipher and IV length are set before the key and IV, and the tag before
  // the final call, which does the authentication. Update has already written plaintext by then,
  // so out means nothing when this returns false.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n, in, len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok && n + fin == len;
}

}  // namespace

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

RawLog decodeRawLog(const std::string& bytes, const std::string& privatePem) {
  RawLog log;
  // Input too short for the header gives an empty log with complete still false.
  if (bytes.size() < 512) return log;
  log.wrappedKey = bytes.substr(0, 512);
  unsigned char key[32];
  if (!unwrapKey(log.wrappedKey, privatePem, key)) return log;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t off = 512;
  // A record has 32 bytes before its ciphertext: length at 0, IV at 4, tag at 16. A 10-byte line
  // at offset 512 therefore takes 42 bytes, and the next record starts at 554.
  while (off + 32 <= bytes.size()) {
    uint32_t len;
    memcpy(&len, data + off, 4);
    // The loop condition guarantees the subtraction can't go below zero, and comparing this way
    // avoids an overflowing sum.
    if (len > bytes.size() - off - 32) return log;
    RawRecord rec{off, len, {}};
    if (!gcmDecrypt(key, data + off + 4, data + off + 16, data + off + 32, static_cast<int>(len), rec.line)) {
      return log;
    }
    log.records.push_back(rec);
    off += 32 + len;
  }
  // One to 31 leftover bytes end the loop but leave complete false; a file with just the header
  // counts as complete.
  log.complete = off == bytes.size();
  return log;
}

std::vector<std::string> rawLines(const RawLog& log) {
  std::vector<std::string> lines;
  for (const auto& rec : log.records) lines.push_back(rec.line);
  return lines;
}

}  // namespace VexaTest
