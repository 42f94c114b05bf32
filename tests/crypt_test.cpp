// The cipher helper against real OpenSSL: key wrapping that an independent
// RSA-OAEP decryption accepts, GCM and CBC results and lengths, and the
// error lines for unusable key texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "StdoutLog.h"
#include "TestKeys.h"
#include "vexa/Crypt.h"
#include "vexa/LogMgr.h"

using namespace Vexa;
using VexaTest::testKeyPair;

namespace {

// Tells whether a wrapped key was ever written: mEncAesKey is expected to be all zero until
// wrapping succeeds, so a failed or skipped wrap shows as true here.
bool allZero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

EVP_PKEY* readPrivate(const std::string& pem) {
  // The memory BIO reads pem in place without copying it, so pem has to outlive the parse. The
  // returned key is independent of the BIO and must be freed by the caller.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// RSA-OAEP decryption with OpenSSL's default OAEP parameters, done here
// without the library: what any holder of the private key would run.
std::vector<unsigned char> oaepDecrypt(const unsigned char* in, size_t len, const std::string& privatePem) {
  EVP_PKEY* key = readPrivate(privatePem);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<unsigned char> out(512);
  // EVP_PKEY_decrypt takes the buffer size in outLen and replaces it with the length of the
  // plaintext, so outLen has to start at 512.
  size_t outLen = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, out.data(), &outLen, in, len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A failed step gives an empty vector, which the callers' check for 32 bytes then catches.
  out.resize(ok ? outLen : 0);
  return out;
}

class CryptTest : public ::testing::Test {
 protected:
  // Logged lines as "<letter> <message> @<file>".
  std::vector<std::string> messages() { return mLog.messages(); }

  // Collects lines over the whole test and is not emptied between cases, so tests look at the last
  // line or remember how many they have already seen.
  VexaTest::StdoutLog mLog;
};

// A Crypt in custom mode on the test key pair.
struct CustomCrypt : Crypt {
  // Crypt keeps the pointers it is given, so the key texts must outlive the object. Those of
  // testKeyPair() do.
  CustomCrypt() : Crypt(RSA_KEY_CUSTOM, testKeyPair().publicPem.c_str(), testKeyPair().privatePem.c_str()) {}
};

}  // namespace

TEST_F(CryptTest, EachModePicksItsKeyTextsAndIvLength) {
  // The settings have to be in place before any Crypt is built, because the constructor already
  // wraps the AES key with the public key of its mode.
  VexaTest::setKeySetting(ipcPubKey, testKeyPair().publicPem);
  VexaTest::setKeySetting(ipcPrivKey, testKeyPair().privatePem);
  VexaTest::setKeySetting(filePubKey, testKeyPair().publicPem);
  const char* pub = testKeyPair().publicPem.c_str();
  const char* priv = testKeyPair().privatePem.c_str();
  // IPC and file mode ignore the texts passed in and use the settings, and file mode has no
  // private key at all. Option 3 matches no mode: it gets IV length 0, null key pointers and no
  // wrapped key.
  struct Case {
    int opt;
    int ivLen;
    const char* pubKey;
    const char* privKey;
    bool wrapped;
  } cases[] = {
      {RSA_KEY_IPC, 16, ipcPubKey, ipcPrivKey, true},
      {RSA_KEY_FILE, 12, filePubKey, nullptr, true},
      {RSA_KEY_CUSTOM, 12, pub, priv, true},
      {3, 0, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    Crypt crypt(static_cast<RsaKeyOpt>(c.opt), pub, priv);
    EXPECT_EQ(crypt.mKeyOpt, c.opt);
    EXPECT_EQ(crypt.mIvLen, c.ivLen) << c.opt;
    // For const char* EXPECT_EQ compares addresses, not text, so this proves which buffer was
    // picked, even though every public key here has the same contents.
    EXPECT_EQ(crypt.mPubKey, c.pubKey) << c.opt;
    EXPECT_EQ(crypt.mPrivKey, c.privKey) << c.opt;
    // The key buffers hold one byte more than the key, and that byte stays zero: index 32 here,
    // index 512 for the wrapped key below.
    EXPECT_EQ(crypt.mAesKey[Crypt::kAesKeyLen], 0);
    EXPECT_EQ(!allZero(crypt.mEncAesKey, 512), c.wrapped) << c.opt;
    EXPECT_EQ(crypt.mEncAesKey[512], 0);
  }
  // Usable key texts do not help an unknown option: wrapping still fails, and the whole buffer,
  // including its last byte, stays zero.
  Crypt invalid(static_cast<RsaKeyOpt>(3), pub, priv);
  EXPECT_EQ(invalid.generateEncryptedAesKey(), -1);
  EXPECT_TRUE(allZero(invalid.mEncAesKey, sizeof(invalid.mEncAesKey)));
}

TEST_F(CryptTest, WrappedKeyIsStandardRsaOaepOfTheAesKey) {
  CustomCrypt crypt;
  std::vector<unsigned char> unwrapped = oaepDecrypt(crypt.getEncryptedAESKey(), 512, testKeyPair().privatePem);
  ASSERT_EQ(unwrapped.size(), 32u);
  EXPECT_EQ(memcmp(unwrapped.data(), crypt.mAesKey, 32), 0);
  // The getter hands out the field itself and not a copy, so a later generateEncryptedAesKey()
  // changes what the pointer shows.
  EXPECT_EQ(crypt.getEncryptedAESKey(), crypt.mEncAesKey);
}

TEST_F(CryptTest, WrappingIsRandomisedEvenForTheSameKey) {
  CustomCrypt first;
  CustomCrypt second;
  EXPECT_NE(memcmp(first.mEncAesKey, second.mEncAesKey, 512), 0);

  // generateEncryptedAesKey() overwrites the field in place, so the old bytes must be copied
  // first. It wraps the unchanged mAesKey again; the result differs because OAEP mixes in a fresh
  // random seed, while unwrapping still gives the same 32 bytes.
  std::vector<unsigned char> before(first.mEncAesKey, first.mEncAesKey + 512);
  ASSERT_EQ(first.generateEncryptedAesKey(), 0);
  EXPECT_NE(memcmp(before.data(), first.mEncAesKey, 512), 0);
  std::vector<unsigned char> unwrapped = oaepDecrypt(first.mEncAesKey, 512, testKeyPair().privatePem);
  ASSERT_EQ(unwrapped.size(), 32u);
  EXPECT_EQ(memcmp(unwrapped.data(), first.mAesKey, 32), 0);
}

TEST_F(CryptTest, DecryptAesKeyRecoversTheKeyWithTheMatchingPrivateKey) {
  CustomCrypt crypt;
  unsigned char out[512];
  // The constructor loads only the public key. decryptAesKey() below creates the private key
  // object, after which this same call succeeds and returns 32.
  EXPECT_EQ(crypt.decryptWithRSAPrivKey(crypt.mEncAesKey, 512, out), -1);  // no private key object yet

  std::vector<unsigned char> key(crypt.mAesKey, crypt.mAesKey + 32);
  // Overwriting the key ensures that a match afterwards can only come from unwrapping mEncAesKey.
  memset(crypt.mAesKey, 0x5a, 32);
  crypt.decryptAesKey();
  EXPECT_EQ(memcmp(crypt.mAesKey, key.data(), 32), 0);
  EXPECT_EQ(crypt.decryptWithRSAPrivKey(crypt.mEncAesKey, 512, out), 32);
  EXPECT_EQ(memcmp(out, key.data(), 32), 0);

  unsigned char wrapped[512];
  // RSA output is as long as the modulus whatever the input length: 32 bytes in, 512 out for this
  // 4096-bit key.
  EXPECT_EQ(crypt.encryptWithRSAPubKey(key.data(), 32, wrapped), 512);
  EXPECT_EQ(crypt.decryptWithRSAPrivKey(wrapped, 512, out), 32);
}

TEST_F(CryptTest, WrongPrivateKeyLeavesTheAesKeyUnchanged) {
  // The key is wrapped for one pair and unwrapped with another, so the OAEP check fails.
  // decryptAesKey() returns nothing; the intact 0x5a pattern shows that it wrote no partial
  // result, and unwrapAesKey() reports the failure as -1.
  Crypt crypt(RSA_KEY_CUSTOM, testKeyPair().publicPem.c_str(), VexaTest::otherKeyPair().privatePem.c_str());
  memset(crypt.mAesKey, 0x5a, 32);
  crypt.decryptAesKey();
  EXPECT_TRUE(std::all_of(crypt.mAesKey, crypt.mAesKey + 32, [](unsigned char b) { return b == 0x5a; }));
  EXPECT_EQ(crypt.unwrapAesKey(), -1);
}

TEST_F(CryptTest, FileModeHasNoPrivateKeyAndDecryptAesKeyDoesNothing) {
  VexaTest::setKeySetting(filePubKey, testKeyPair().publicPem);
  Crypt crypt(RSA_KEY_FILE, nullptr, nullptr);
  // Wrapping needs only the public key, so it works in file mode; the way back does not.
  ASSERT_FALSE(allZero(crypt.mEncAesKey, 512));
  memset(crypt.mAesKey, 0x5a, 32);
  crypt.decryptAesKey();
  EXPECT_EQ(crypt.mRsaPriv, nullptr);
  EXPECT_EQ(crypt.mAesKey[0], 0x5a);
  EXPECT_EQ(crypt.unwrapAesKey(), -1);
}

TEST_F(CryptTest, UnusableKeyTextsLogWhyAndLeaveTheWrappedKeyZero) {
  const std::string& privatePem = testKeyPair().privatePem;
  struct Case {
    const char* name;
    const char* text;
    // An unparsable text gives two lines, the fixed message and OpenSSL's own reason. A private
    // key passed as public counts as unparsable, since its PEM header is not that of a public key.
    std::vector<std::string> lines;  // expected messages; "*" matches any text
  } cases[] = {
      {"not PEM", "not a key at all", {"E createRSAWithStringKey(): rsa handle is null! @Crypt", "*"}},
      {"private key as public", privatePem.c_str(), {"E createRSAWithStringKey(): rsa handle is null! @Crypt", "*"}},
      {"empty", "", {"E createRSAWithStringKey(): Could not write stringKey into bio @Crypt"}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    Crypt crypt(RSA_KEY_CUSTOM, c.text, nullptr);
    EXPECT_TRUE(allZero(crypt.mEncAesKey, sizeof(crypt.mEncAesKey))) << c.name;
    EXPECT_EQ(crypt.mRsaPub, nullptr) << c.name;
    std::vector<std::string> msgs = messages();
    // The log is cumulative, so each case checks only its own lines. With 2, 2 and 1 expected
    // lines the totals are 2, 4 and 5, which also proves that nothing else was logged.
    ASSERT_EQ(msgs.size(), seen + c.lines.size()) << c.name;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i] == "*") {  // OpenSSL's text for the error
        EXPECT_EQ(msgs[seen + i].rfind("E error:", 0), 0u) << c.name << ": " << msgs[seen + i];
      } else {
        EXPECT_EQ(msgs[seen + i], c.lines[i]) << c.name;
      }
    }
    seen = msgs.size();
  }
  // The mirror image of the second case: with 0 as the second argument, a public key text yields
  // no key.
  EXPECT_EQ(Crypt::createRSAWithStringKey(testKeyPair().publicPem.c_str(), 0), nullptr);
}

TEST_F(CryptTest, KeyThatDoesNotGive512BytesIsNotUsed) {
  // 1024 bits give 128 bytes of output. The 32-byte key plus 42 bytes of default OAEP overhead
  // fits in that, so RSA itself succeeds and the refusal comes from the length check alone.
  EVP_PKEY* small = EVP_RSA_gen(1024);
  ASSERT_NE(small, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio, small), 1);
  char* data = nullptr;
  long pemLen = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns a pointer into the BIO's own memory, so the text must be copied
  // before BIO_free.
  std::string pem(data, static_cast<size_t>(pemLen));
  BIO_free(bio);
  EVP_PKEY_free(small);

  Crypt crypt(RSA_KEY_CUSTOM, pem.c_str(), nullptr);
  // The key object is kept even though wrapping refuses it, which is why the direct encryption
  // below still works and returns 128.
  EXPECT_NE(crypt.mRsaPub, nullptr);
  EXPECT_TRUE(allZero(crypt.mEncAesKey, 512));
  EXPECT_EQ(crypt.generateEncryptedAesKey(), -1);
  unsigned char out[512];
  EXPECT_EQ(crypt.encryptWithRSAPubKey(crypt.mAesKey, 32, out), 128);
}

TEST_F(CryptTest, AesIvFillsIvLengthBytesAndTerminatesThem) {
  VexaTest::setKeySetting(ipcPubKey, testKeyPair().publicPem);
  for (RsaKeyOpt opt : {RSA_KEY_IPC, RSA_KEY_CUSTOM}) {
    Crypt crypt(opt, testKeyPair().publicPem.c_str(), nullptr);
    // Filling with 0xff makes the zero after the IV meaningful: it must have been written by
    // generateAesIV(), at index 16 in IPC mode and 12 in custom mode.
    memset(crypt.mAesIv, 0xff, sizeof(crypt.mAesIv));
    ASSERT_EQ(crypt.generateAesIV(), 0);
    std::vector<unsigned char> first(crypt.mAesIv, crypt.mAesIv + crypt.mIvLen);
    EXPECT_EQ(crypt.mAesIv[crypt.mIvLen], 0) << opt;
    ASSERT_EQ(crypt.generateAesIV(), 0);
    EXPECT_NE(memcmp(first.data(), crypt.mAesIv, first.size()), 0) << opt;
  }
}

TEST_F(CryptTest, GcmMatchesOpenSslAndDetectsAnyChangedByte) {
  CustomCrypt crypt;
  const std::string line = "L 07:05:09.042 1834 link up on wlan0 now ok [Netlink:88]\n";
  // The buffers and lengths below are fixed at 57, so this guards against an edited text. 57 is
  // deliberately checked as output length too: GCM adds no padding, although 57 is not a multiple
  // of 16.
  ASSERT_EQ(line.size(), 57u);
  ASSERT_EQ(crypt.generateAesIV(), 0);
  const auto* plain = reinterpret_cast<const unsigned char*>(line.data());
  unsigned char cipher[57];
  ASSERT_EQ(crypt.encryptDataWithAesGcm(plain, 57, cipher), 57);
  // Encryption leaves the tag in mAesTag and decryption reads the expected tag from there. This
  // copy allows the field to be restored after it is tampered with below.
  std::vector<unsigned char> tag(crypt.mAesTag, crypt.mAesTag + 16);
  EXPECT_FALSE(allZero(tag.data(), 16));

  // The same encryption done directly: 12-byte IV, no additional data.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char expect[57];
  unsigned char expectTag[16];
  int n = 0;
  int fin = 0;
  // OpenSSL's default IV length for GCM is 12 bytes, which is what custom mode uses, so no
  // separate call sets it.
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, crypt.mAesKey, crypt.mAesIv), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, expect, &n, plain, 57), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expect + n, &fin), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, expectTag), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(memcmp(cipher, expect, 57), 0);
  EXPECT_EQ(memcmp(tag.data(), expectTag, 16), 0);

  unsigned char back[57];
  ASSERT_EQ(crypt.decryptDataWithAesGcm(cipher, 57, back), 57);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 57), line);

  crypt.mAesTag[5] ^= 0x01;
  EXPECT_EQ(crypt.decryptDataWithAesGcm(cipher, 57, back), -1);
  // With the right tag back in place, the next failure can only come from the changed ciphertext
  // byte.
  memcpy(crypt.mAesTag, tag.data(), 16);
  cipher[56] ^= 0x80;
  EXPECT_EQ(crypt.decryptDataWithAesGcm(cipher, 57, back), -1);
}

TEST_F(CryptTest, CbcPadsToTheNextBlockAndDecryptsBackTerminated) {
  CustomCrypt crypt;
  ASSERT_EQ(crypt.generateAesIV(), 0);
  // Padding always adds 1 to 16 bytes, so outLen is (len / 16 + 1) * 16: 15 gives 16, but 16 gives
  // 32. When decrypting, OpenSSL holds back the last block until the final step, so updated is
  // outLen - 16. For len 20 that is 16 bytes from the update and 4 from the final step.
  struct Case {
    unsigned int len;
    int outLen;
    int updated;
  } cases[] = {{0, 16, 0}, {1, 16, 0}, {15, 16, 0}, {16, 32, 16}, {20, 32, 16}, {31, 32, 16}, {32, 48, 32}};
  for (const auto& c : cases) {
    std::string plain(c.len, 'a');
    for (unsigned int i = 0; i < c.len; ++i) plain[i] = static_cast<char>('a' + i % 26);
    unsigned char cipher[64];
    // Unlike the GCM call, this returns 0 for success and not a length, so the padded length has
    // to be proved by decrypting.
    ASSERT_EQ(crypt.encryptDataWithAesCbc(reinterpret_cast<const unsigned char*>(plain.data()), c.len, cipher), 0);

    // Only a ciphertext of the padded length decrypts with OpenSSL itself.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char direct[80];
    int n = 0;
    int fin = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, crypt.mAesKey, crypt.mAesIv), 1);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, direct, &n, cipher, c.outLen), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, direct + n, &fin), 1) << c.len;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(direct), static_cast<size_t>(n + fin)), plain);

    unsigned char back[80];
    // The string built from back ends at its first zero byte. Over a buffer full of 'x' it equals
    // plain only if the decryption wrote a terminator right after the text.
    memset(back, 'x', sizeof(back));
    ASSERT_EQ(crypt.decryptDataWithAesCbc(cipher, static_cast<unsigned int>(c.outLen), back), 0) << c.len;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back)), plain) << c.len;
    EXPECT_EQ(messages().back(), "L decryptDataWithAesCbc(): outlen1 = " + std::to_string(c.updated) +
                                     ", outlen2 = " + std::to_string(static_cast<int>(c.len) - c.updated) +
                                     " @Crypt");
  }
}

TEST_F(CryptTest, CbcFailuresLogTheFailingStep) {
  CustomCrypt crypt;
  unsigned char buf[64] = {};
  // One block of text and its padding block; flipping the last byte of the
  // first cipher block turns the pad byte 0x10 into 0xEF.
  unsigned char badPad[48];
  ASSERT_EQ(crypt.encryptDataWithAesCbc(buf, 16, badPad), 0);
  // CBC XORs each cipher block into the next plaintext block, so the change reaches the padding.
  // 0xEF is 239, more than the 16 a pad byte may be.
  badPad[15] ^= 0xFF;
  struct Case {
    const char* name;
    bool encrypt;
    const unsigned char* in;
    // 20 leaves 4 bytes over after one block and 0 provides no padded block, so both fail only in
    // the final step. 0xffffffff exceeds OpenSSL's int length and already fails in the update
    // step.
    unsigned int len;
    std::string prefix;
  } cases[] = {
      {"not whole blocks", false, buf, 20, "E decryptDataWithAesCbc(): EVP_DecryptFinal_ex() error string = \"error:"},
      {"no input", false, buf, 0, "E decryptDataWithAesCbc(): EVP_DecryptFinal_ex() error string = \"error:"},
      {"bad padding", false, badPad, 32, "E decryptDataWithAesCbc(): EVP_DecryptFinal_ex() error string = \"error:"},
      {"too long", true, buf, 0xffffffffu, "E encryptDataWithAesCbc(): EVP_EncryptUpdate() error string = \"error:"},
      {"too long", false, buf, 0xffffffffu, "E decryptDataWithAesCbc(): EVP_DecryptUpdate() error string = \"error:"},
  };
  for (const auto& c : cases) {
    unsigned char out[80];
    int rc = c.encrypt ? crypt.encryptDataWithAesCbc(c.in, c.len, out) : crypt.decryptDataWithAesCbc(c.in, c.len, out);
    EXPECT_EQ(rc, -1) << c.name;
    std::string last = messages().back();
    EXPECT_EQ(last.rfind(c.prefix, 0), 0u) << c.name << ": " << last;
    // Only the start and the nine closing characters are compared, because the OpenSSL error text
    // between them is not fixed here.
    EXPECT_EQ(last.substr(last.size() - 9), "\"! @Crypt") << c.name;
  }
}

namespace {
// AES-256-GCM of in done directly with OpenSSL: ciphertext then tag.
std::string directGcm(const unsigned char* key, const unsigned char* iv, const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM ciphertext is as long as the input, so the tag goes exactly at in.size() and needs 16
  // bytes more.
  std::string out(in.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(&out[0]);
  int n = 0;
  int fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + in.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}
}  // namespace

// The cipher context is kept between calls: each call still uses the key
// and IV in the fields at that moment, also after a new key was put there.
TEST_F(CryptTest, GcmUsesTheCurrentKeyAndIvOnEveryCall) {
  CustomCrypt crypt;
  const std::string line = "H 07:05:09.042 1834 route added [RtNetlink:120]\n";
  auto* plain = reinterpret_cast<const unsigned char*>(line.data());
  // Rounds 0 and 1 share a key and differ only in IV. Round 2 changes the key through
  // generateAesKey(), round 3 by writing to the field directly, so a kept context that relied on
  // being told of a new key would fail there.
  for (int round = 0; round < 4; ++round) {
    if (round == 2) {
      ASSERT_EQ(crypt.generateAesKey(), 0);
    }
    if (round == 3) memset(crypt.mAesKey, 0x5a, Crypt::kAesKeyLen);
    ASSERT_EQ(crypt.generateAesIV(), 0);
    std::string cipher(line.size(), '\0');
    ASSERT_EQ(crypt.encryptDataWithAesGcm(plain, static_cast<unsigned int>(line.size()),
                                          reinterpret_cast<unsigned char*>(&cipher[0])),
              static_cast<int>(line.size()));
    std::string tag(reinterpret_cast<char*>(crypt.mAesTag), 16);
    EXPECT_EQ(cipher + tag, directGcm(crypt.mAesKey, crypt.mAesIv, line)) << "round " << round;
    std::string back(line.size(), '\0');
    ASSERT_EQ(crypt.decryptDataWithAesGcm(reinterpret_cast<const unsigned char*>(cipher.data()),
                                          static_cast<unsigned int>(cipher.size()),
                                          reinterpret_cast<unsigned char*>(&back[0])),
              static_cast<int>(line.size()));
    EXPECT_EQ(back, line) << "round " << round;
  }
}

// IV bytes are drawn in blocks: no IV comes twice, over several blocks and
// in a forked child, which goes on with the same key as its parent.
TEST_F(CryptTest, IvsNeverRepeatAcrossBlocksOrAFork) {
  CustomCrypt crypt;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(crypt.generateAesIV(), 0);
    // The length is passed explicitly because an IV may contain zero bytes; emplace reports false
    // for a duplicate.
    EXPECT_TRUE(seen.emplace(reinterpret_cast<char*>(crypt.mAesIv), Crypt::kGcmIvLen).second) << i;
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The child inherits the parent's memory, including any IV bytes drawn but not yet used. Both
  // sides then ask for their next IV from the same state, and the two must still differ.
  pid_t pid = fork();
  if (pid == 0) {
    crypt.generateAesIV();
    ssize_t n = write(fds[1], crypt.mAesIv, Crypt::kGcmIvLen);
    // _exit ends the child without running the parent's exit handlers or the rest of the test
    // program a second time.
    _exit(n == Crypt::kGcmIvLen ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  // With the parent's write end closed, the read below sees end of file instead of blocking
  // forever if the child dies without writing.
  close(fds[1]);
  char child[Crypt::kGcmIvLen] = {};
  ASSERT_EQ(read(fds[0], child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(crypt.generateAesIV(), 0);
  EXPECT_NE(std::string(child, sizeof(child)), std::string(reinterpret_cast<char*>(crypt.mAesIv), Crypt::kGcmIvLen));
  EXPECT_TRUE(seen.emplace(child, sizeof(child)).second);
}
