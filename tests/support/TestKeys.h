// RSA-4096 key pairs for tests, made at run time: the first test process of
// a build tree generates them and leaves them next to the test binaries, so
// every later test process and program reuses them.
#pragma once

#include <string>

namespace VexaTest {

struct RsaKeyPair {
  std::string publicPem;   // SubjectPublicKeyInfo
  std::string privatePem;  // PKCS#1
};

// The main test key pair.
const RsaKeyPair& testKeyPair();
// A second, different pair, for wrong-key cases.
const RsaKeyPair& otherKeyPair();

// Copies text into a key setting buffer (NUL-terminated).
template <size_t N>
void setKeySetting(char (&setting)[N], const std::string& text) {
  text.copy(setting, N - 1);
  setting[text.size() < N ? text.size() : N - 1] = '\0';
}

}  // namespace VexaTest
