// The cipher helper: one random AES-256 key, wrapped with an RSA public key
// (RSA-OAEP with OpenSSL's default parameters; 512 bytes for the RSA-4096
// keys used here), fresh IVs, and AES-256-GCM / AES-256-CBC on buffers.
//
// The key texts come from the settings below (filled by the integrating
// program; the library ships no key) or, in RSA_KEY_CUSTOM mode, from the
// constructor. A Crypt has no lock: its IV and tag fields are per-operation
// scratch, so one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa/Export.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Vexa {

// Sizes of the key settings' buffers (room for the PEM text and its NUL).
constexpr size_t kPubKeyBufSize = 1024;
constexpr size_t kPrivKeyBufSize = 4096;

// PEM texts, NUL-terminated, set before a Crypt of that mode is built (the
// file key before file logging is enabled). Empty text reads as no key.
// filePubKey: RSA-4096 public key (SubjectPublicKeyInfo) wrapping the log
// files' key. ipcPubKey / ipcPrivKey: the IPC key pair (private in PKCS#1).
extern VEXA_EXPORT char filePubKey[kPubKeyBufSize];
extern VEXA_EXPORT char ipcPubKey[kPubKeyBufSize];
extern VEXA_EXPORT char ipcPrivKey[kPrivKeyBufSize];

enum RsaKeyOpt : int32_t {
  RSA_KEY_IPC = 0,     // ipcPubKey / ipcPrivKey, 16-byte IVs
  RSA_KEY_FILE = 1,    // filePubKey, no private key, 12-byte IVs
  RSA_KEY_CUSTOM = 2,  // the constructor's texts, 12-byte IVs
};

class VEXA_EXPORT Crypt {
 public:
  static constexpr int kAesKeyLen = 32;
  static constexpr int kWrappedKeyLen = 512;  // RSA-4096 OAEP block
  static constexpr int kGcmIvLen = 12;
  static constexpr int kTagLen = 16;
  static constexpr int kCbcBlockLen = 16;

  // Picks the key texts of opt (pubKey/privKey only for RSA_KEY_CUSTOM; a
  // null pubKey there makes a decrypt-only object), makes a random AES key
  // and wraps it. Reports nothing: on failure mEncAesKey stays all zero.
  // The texts are not copied and must outlive the object.
  Crypt(RsaKeyOpt opt, const char* pubKey, const char* privKey);
  // Releases the key objects and wipes the AES key.
  ~Crypt();

  Crypt(const Crypt&) = delete;
  Crypt& operator=(const Crypt&) = delete;

  // New random AES key: 0, or -1 when the random generator fails.
  int generateAesKey();
  // Parses the public key again and rewraps the AES key into mEncAesKey:
  // 0, or -1 (no public key, or the wrapping is not 512 bytes).
  int generateEncryptedAesKey();
  // The 512 bytes of the wrapped key.
  const unsigned char* getEncryptedAESKey() const;
  // Fills the first mIvLen bytes of mAesIv at random: 0 or -1. The bytes
  // come from the system's random generator, drawn in blocks and handed
  // out once each (the pool is dropped in a forked child).
  int generateAesIV();

  // Reads an RSA key from PEM text: SubjectPublicKeyInfo when isPublic is
  // nonzero, else a private key. Returns an owned key (EVP_PKEY_free), or
  // null after logging why.
  static EVP_PKEY* createRSAWithStringKey(const char* stringKey, int isPublic);

  // RSA-OAEP with the public key into out (512 bytes): 512, or -1.
  int encryptWithRSAPubKey(const unsigned char* in, int len, unsigned char* out);
  // RSA-OAEP with the private key into out (512 bytes): the plaintext
  // length, or -1 (also before a successful decryptAesKey/unwrapAesKey).
  int decryptWithRSAPrivKey(const unsigned char* in, int len, unsigned char* out);
  // Recovers mAesKey from mEncAesKey with the private key; leaves it
  // unchanged when that fails. Does nothing in RSA_KEY_FILE mode.
  void decryptAesKey();
  // decryptAesKey with a result: 0 when mAesKey now holds the unwrapped
  // key, -1 when there is no private key or it does not unwrap mEncAesKey.
  int unwrapAesKey();

  // AES-256-CBC with PKCS#7 padding, IV = first 16 bytes of mAesIv. out
  // needs len rounded up to the next multiple of 16 (a whole block more
  // when len is one). 0 or -1, with the failing step logged.
  int encryptDataWithAesCbc(const unsigned char* in, unsigned int len, unsigned char* out);
  // The inverse; out needs len + 16 bytes and gets a NUL after the
  // plaintext. 0 or -1, with the failing step logged.
  int decryptDataWithAesCbc(const unsigned char* in, unsigned int len, unsigned char* out);
  // AES-256-GCM, IV = first 12 bytes of mAesIv, no additional data; the
  // tag goes to mAesTag. Returns the bytes written to out (len), or -1.
  // The cipher context is kept and keyed again only when mAesKey changed.
  int encryptDataWithAesGcm(const unsigned char* in, unsigned int len, unsigned char* out);
  // The inverse, checking the tag in mAesTag: len, or -1 when the tag does
  // not match (out is then garbage) or a step fails.
  int decryptDataWithAesGcm(const unsigned char* in, unsigned int len, unsigned char* out);

  // Debug print hook of the cipher code; prints nothing.
  static void crypto_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

  unsigned char mAesKey[kAesKeyLen + 1];
  unsigned char mAesIv[17];
  unsigned char mAesTag[kTagLen + 1];
  unsigned char mEncAesKey[kWrappedKeyLen + 1];
  int mIvLen;
  RsaKeyOpt mKeyOpt;
  EVP_PKEY* mRsaPub;   // owned, or null
  EVP_PKEY* mRsaPriv;  // owned, or null; parsed by decryptAesKey
  const char* mPubKey;   // not owned
  const char* mPrivKey;  // not owned, or null

 private:
  static constexpr int kIvPoolLen = 4092;  // 341 IVs of 12 bytes per draw

  // One kept GCM context per direction and the key it was keyed with.
  struct GcmCtx {
    EVP_CIPHER_CTX* ctx = nullptr;
    unsigned char key[kAesKeyLen] = {};
  };
  // The context of one direction, keyed with mAesKey; null on failure.
  EVP_CIPHER_CTX* gcmContext(bool encrypt);
  // RSA-OAEP through an EVP_PKEY_CTX of key; encrypt or decrypt.
  static int rsaOaep(EVP_PKEY* key, bool encrypt, const unsigned char* in, int len, unsigned char* out);
  // Fills n bytes at random: true on success.
  static bool randomBytes(unsigned char* buf, int n);
  // One GCM pass; decryption checks the tag in mAesTag.
  int aesGcm(bool encrypt, const unsigned char* in, unsigned int len, unsigned char* out);
  // One CBC pass, logging the failing step under the public operation's name.
  int aesCbc(bool encrypt, const unsigned char* in, unsigned int len, unsigned char* out);

  GcmCtx mGcm[2];                       // [0] decrypt, [1] encrypt
  unsigned char mIvPool[kIvPoolLen];    // random bytes not yet handed out
  int mIvPoolLeft;                      // unused bytes at the end of mIvPool
  unsigned int mIvPoolGeneration;       // fork generation the pool was drawn in
};

}  // namespace Vexa
