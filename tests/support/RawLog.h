// An independent decoder of the encrypted log-file layout, written with
// OpenSSL's EVP calls directly, to check what the file sink writes without
// trusting the library's own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VexaTest {

struct RawRecord {
  uint64_t offset;    // first byte of the record in the file
  uint32_t length;    // the length field
  std::string line;   // the decrypted line
};

struct RawLog {
  std::string wrappedKey;  // the first 512 bytes
  std::vector<RawRecord> records;
  bool complete = false;   // every byte after the header belongs to a good record
};

// The whole content of a file ("" when it cannot be read).
std::string readAll(const std::string& path);
// Writes content to path, replacing it.
void writeAll(const std::string& path, const std::string& content);

// Decodes file bytes with the RSA private key (PEM): unwraps the key with
// RSA-OAEP (SHA-1, MGF1-SHA-1, no label) and decrypts each record with
// AES-256-GCM, stopping at the first record that does not decode.
RawLog decodeRawLog(const std::string& bytes, const std::string& privatePem);

// The decrypted lines of a decoded log, in order.
std::vector<std::string> rawLines(const RawLog& log);

}  // namespace VexaTest
