// The cipher helper: RSA-OAEP key wrapping and AES-256-GCM/CBC through
// OpenSSL's EVP interfaces.
#include "vexa/Crypt.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "utils/Log.h"

namespace Vexa {

namespace {
constexpr char kLogFile[] = "utils/Crypt";

// OpenSSL's text for the most recent queued error; empties the queue so
// that a later report does not pick up a stale entry.
class SslError {
 public:
  // Reads the newest entry without removing it, then clears the queue. With nothing queued the
  // code is 0, which callers can test through code().
  SslError() : mCode(ERR_peek_last_error()) {
    ERR_error_string_n(mCode, mText, sizeof(mText));
    ERR_clear_error();
  }
  unsigned long code() const { return mCode; }
  const char* c_str() const { return mText; }

 private:
  unsigned long mCode;
  char mText[256];
};

// Counts forks: a child must not hand out IV bytes its parent drew too,
// since both go on encrypting under the same key.
std::atomic<unsigned int> gForkGeneration{0};

void watchForks() {
  // The static makes registration happen once per process, however many Crypt objects exist. Only
  // the child handler is given, so the parent's count does not move.
  static const bool registered =
      pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
  (void)registered;
}

// Log lines of the CBC steps, by direction (0 decrypt, 1 encrypt) and step.
constexpr const char* kCbcStepError[2][4] = {
    {"%s(): EVP_CIPHER_CTX_new() error string = \"%s\"!", "%s(): EVP_DecryptInit() error string = \"%s\"!",
     "%s(): EVP_DecryptUpdate() error string = \"%s\"!", "%s(): EVP_DecryptFinal_ex() error string = \"%s\"!"},
    {"%s(): EVP_CIPHER_CTX_new() error string = \"%s\"!", "%s(): EVP_EncryptInit() error string = \"%s\"!",
     "%s(): EVP_EncryptUpdate() error string = \"%s\"!", "%s(): EVP_EncryptFinal_ex() error string = \"%s\"!"},
};
}  // namespace

// Crypt keeps pointers to these buffers rather than copies, so text placed here later is what the
// next key parse reads.
char filePubKey[kPubKeyBufSize] = {};
char ipcPubKey[kPubKeyBufSize] = {};
char ipcPrivKey[kPrivKeyBufSize] = {};

// Draws a fresh AES key and wraps it with the chosen public key. Failures are not reported: each
// early return leaves mEncAesKey as initialised, and callers have to inspect it.
Crypt::Crypt(RsaKeyOpt opt, const char* pubKey, const char* privKey)
    : mAesKey{},
      mAesIv{},
      mAesTag{},
      mEncAesKey{},
      mIvLen(0),
      mKeyOpt(opt),
      mRsaPub(nullptr),
      mRsaPriv(nullptr),
      mPubKey(nullptr),
      mPrivKey(nullptr),
      mIvPool{},
      mIvPoolLeft(0),
      mIvPoolGeneration(0) {
  watchForks();
  switch (opt) {
    case RSA_KEY_IPC:
      mPubKey = ipcPubKey;
      mPrivKey = ipcPrivKey;
      // AES-CBC takes a 16-byte IV. The GCM path reads kGcmIvLen bytes of mAesIv whatever mIvLen
      // says.
      mIvLen = 16;
      break;
    case RSA_KEY_FILE:
      // No private key is set for this option, so the object can wrap its key but unwrapAesKey
      // refuses to recover it.
      mPubKey = filePubKey;
      mIvLen = kGcmIvLen;
      break;
    case RSA_KEY_CUSTOM:
      mPubKey = pubKey;
      mPrivKey = privKey;
      mIvLen = kGcmIvLen;
      break;
    default:
      return;
  }
  if (generateAesKey() != 0 || mPubKey == nullptr) return;
  mRsaPub = createRSAWithStringKey(mPubKey, 1);
  if (mRsaPub == nullptr) return;
  // Wrapped into a local first, so a failure cannot leave a partial result in mEncAesKey. RSA
  // output is as long as the modulus, so a key of another size fails the length test.
  unsigned char wrapped[kWrappedKeyLen];
  if (encryptWithRSAPubKey(mAesKey, kAesKeyLen, wrapped) == kWrappedKeyLen) {
    memcpy(mEncAesKey, wrapped, kWrappedKeyLen);
  }
}

Crypt::~Crypt() {
  EVP_PKEY_free(mRsaPub);
  EVP_PKEY_free(mRsaPriv);
  for (GcmCtx& gcm : mGcm) {
    EVP_CIPHER_CTX_free(gcm.ctx);
    OPENSSL_cleanse(gcm.key, sizeof(gcm.key));
  }
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  OPENSSL_cleanse(mAesKey, sizeof(mAesKey));
  OPENSSL_cleanse(mIvPool, sizeof(mIvPool));
}

bool Crypt::randomBytes(unsigned char* buf, int n) {
  if (RAND_bytes(buf, n) == 1) return true;
  ERR_clear_error();
  return false;
}

int Crypt::generateAesKey() {
  if (!randomBytes(mAesKey, kAesKeyLen)) return -1;
  // The array has one byte more than the key; the ciphers never read this terminator.
  mAesKey[kAesKeyLen] = 0;
  return 0;
}

// Parses the public key text again and wraps the current mAesKey, without drawing a new one. On
// failure the previous mEncAesKey stays in place.
int Crypt::generateEncryptedAesKey() {
  EVP_PKEY_free(mRsaPub);
  mRsaPub = createRSAWithStringKey(mPubKey, 1);
  if (mRsaPub == nullptr) return -1;
  unsigned char wrapped[kWrappedKeyLen];
  if (encryptWithRSAPubKey(mAesKey, kAesKeyLen, wrapped) != kWrappedKeyLen) return -1;
  memcpy(mEncAesKey, wrapped, kWrappedKeyLen);
  return 0;
}

const unsigned char* Crypt::getEncryptedAESKey() const { return mEncAesKey; }

// Cuts the next IV from a pool of random bytes, saving a generator call per message. With 16-byte
// IVs a full pool gives offset 0 first, then 16, then 32.
int Crypt::generateAesIV() {
  unsigned int generation = gForkGeneration.load(std::memory_order_relaxed);
  // A remainder shorter than one IV is discarded, and a changed fork count discards the whole pool
  // inherited from the parent.
  if (mIvPoolLeft < mIvLen || generation != mIvPoolGeneration) {
    // Emptied before the refill, so that a failed draw makes the next call try again instead of
    // using what the buffer holds.
    mIvPoolLeft = 0;
    if (!randomBytes(mIvPool, kIvPoolLen)) return -1;
    mIvPoolLeft = kIvPoolLen;
    mIvPoolGeneration = generation;
  }
  // Each byte is handed out once and wiped from the pool.
  unsigned char* next = mIvPool + (kIvPoolLen - mIvPoolLeft);
  memcpy(mAesIv, next, static_cast<size_t>(mIvLen));
  OPENSSL_cleanse(next, static_cast<size_t>(mIvLen));
  mIvPoolLeft -= mIvLen;
  mAesIv[mIvLen] = 0;
  return 0;
}

// Returns a key the caller must free with EVP_PKEY_free, or null on failure.
EVP_PKEY* Crypt::createRSAWithStringKey(const char* stringKey, int isPublic) {
  // The decoder context is the object the key is read into: RSA only, and a
  // public key only in SubjectPublicKeyInfo form. No passphrase callback, so
  // an encrypted private key fails instead of prompting.
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", isPublic != 0 ? "SubjectPublicKeyInfo" : nullptr, "RSA",
                                    isPublic != 0 ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, nullptr, nullptr);
  // Built on success too: it clears errors left by earlier calls, so readErr below describes this
  // parse alone.
  SslError err;
  if (decoder == nullptr) {
    VEXA_LOG(LOG_ERROR, "%s(): RSA_new() failed to allocate RSA struct", __func__);
    if (err.code() != 0) VEXA_LOG(LOG_ERROR, "%s(): RSA_new() error string = \"%s\"!", __func__, err.c_str());
    return nullptr;
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    VEXA_LOG(LOG_ERROR, "%s(): Key BIO creation failed!", __func__);
    OSSL_DECODER_CTX_free(decoder);
    return nullptr;
  }
  // Missing text reads as empty text, which holds no key.
  int put = BIO_puts(bio, stringKey != nullptr ? stringKey : "");
  if (put <= 0) {
    if (put == -2) {
      VEXA_LOG(LOG_ERROR, "%s(): BIO_puts() not supported", __func__);
    } else {
      VEXA_LOG(LOG_ERROR, "%s(): Could not write stringKey into bio", __func__);
    }
    BIO_free(bio);
    OSSL_DECODER_CTX_free(decoder);
    return nullptr;
  }
  if (OSSL_DECODER_from_bio(decoder, bio) != 1 || key == nullptr) {
    // The decoder may have set key even though it reported failure; freeing null is harmless.
    EVP_PKEY_free(key);
    key = nullptr;
    SslError readErr;
    VEXA_LOG(LOG_ERROR, "%s(): rsa handle is null!", __func__);
    VEXA_LOG(LOG_ERROR, "%s", readErr.c_str());
  }
  BIO_free(bio);
  OSSL_DECODER_CTX_free(decoder);
  return key;
}

// Returns the output length, or -1. In both directions out must have room for kWrappedKeyLen
// bytes, because that is the capacity OpenSSL is told, even when the result is only a short AES
// key.
int Crypt::rsaOaep(EVP_PKEY* key, bool encrypt, const unsigned char* in, int len, unsigned char* out) {
  if (key == nullptr || in == nullptr || out == nullptr || len < 0) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // The output never exceeds one RSA-4096 block; larger keys fail here
  // rather than overrun out.
  size_t outLen = kWrappedKeyLen;
  // The chain stops at the first failing call. The OAEP digest is left at OpenSSL's default,
  // SHA-1, so the side that unwraps must use the same one.
  bool ok = ctx != nullptr && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(ctx, out, &outLen, in, static_cast<size_t>(len))
                     : EVP_PKEY_decrypt(ctx, out, &outLen, in, static_cast<size_t>(len))) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return -1;
  }
  return static_cast<int>(outLen);
}

int Crypt::encryptWithRSAPubKey(const unsigned char* in, int len, unsigned char* out) {
  return rsaOaep(mRsaPub, true, in, len, out);
}

int Crypt::decryptWithRSAPrivKey(const unsigned char* in, int len, unsigned char* out) {
  return rsaOaep(mRsaPriv, false, in, len, out);
}

void Crypt::decryptAesKey() { unwrapAesKey(); }

// Replaces mAesKey with the key recovered from mEncAesKey, which must be filled in beforehand. The
// GCM contexts are not touched here; gcmContext notices the new key on its next use.
int Crypt::unwrapAesKey() {
  if (mKeyOpt == RSA_KEY_FILE || mPrivKey == nullptr) return -1;
  EVP_PKEY_free(mRsaPriv);
  mRsaPriv = createRSAWithStringKey(mPrivKey, 0);
  if (mRsaPriv == nullptr) return -1;
  unsigned char key[kWrappedKeyLen];
  int rc = -1;
  // Anything but exactly kAesKeyLen bytes is rejected, leaving the old mAesKey in force.
  if (decryptWithRSAPrivKey(mEncAesKey, kWrappedKeyLen, key) == kAesKeyLen) {
    memcpy(mAesKey, key, kAesKeyLen);
    rc = 0;
  }
  OPENSSL_cleanse(key, sizeof(key));
  return rc;
}

// Keeps one context per direction and expands the key only when it has changed. The returned
// pointer stays owned by this object, so callers must not free it.
EVP_CIPHER_CTX* Crypt::gcmContext(bool encrypt) {
  GcmCtx& gcm = mGcm[encrypt ? 1 : 0];
  const int enc = encrypt ? 1 : 0;
  if (gcm.ctx == nullptr) {
    gcm.ctx = EVP_CIPHER_CTX_new();
    if (gcm.ctx == nullptr) return nullptr;
    // The order matters: the IV length can be set only once the cipher is chosen, and it must be
    // in place before aesGcm supplies an IV.
    if (EVP_CipherInit_ex(gcm.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(gcm.ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmIvLen, nullptr) != 1 ||
        EVP_CipherInit_ex(gcm.ctx, nullptr, nullptr, mAesKey, nullptr, enc) != 1) {
      // A half-configured context is dropped, so the next call builds it from the start.
      EVP_CIPHER_CTX_free(gcm.ctx);
      gcm.ctx = nullptr;
      return nullptr;
    }
    memcpy(gcm.key, mAesKey, kAesKeyLen);
  } else if (memcmp(gcm.key, mAesKey, kAesKeyLen) != 0) {
    // mAesKey is a public field: a caller may have put another key there.
    if (EVP_CipherInit_ex(gcm.ctx, nullptr, nullptr, mAesKey, nullptr, enc) != 1) return nullptr;
    // Recorded only after the context accepted the key; after a failure the comparison still
    // differs and the next call retries.
    memcpy(gcm.key, mAesKey, kAesKeyLen);
  }
  return gcm.ctx;
}

// Uses mAesIv as it stands: call generateAesIV before each encryption, since repeating an IV under
// one key breaks GCM. Decryption needs the message's IV and tag stored in mAesIv and mAesTag
// first. Returns the byte count or -1; a failed decryption may already have written unverified
// plaintext to out, which must be discarded.
int Crypt::aesGcm(bool encrypt, const unsigned char* in, unsigned int len, unsigned char* out) {
  // EVP lengths are int, so a larger value would turn negative in the cast.
  if (len > INT_MAX) return -1;
  EVP_CIPHER_CTX* ctx = gcmContext(encrypt);
  int updated = 0;
  int finished = 0;
  const int enc = encrypt ? 1 : 0;
  // Setting only the IV keeps the key schedule of the kept context.
  bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, mAesIv, enc) == 1 &&
            EVP_CipherUpdate(ctx, out, &updated, in, static_cast<int>(len)) == 1 &&
            (encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, mAesTag) == 1) &&
            EVP_CipherFinal_ex(ctx, out + updated, &finished) == 1 &&
            (!encrypt || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, mAesTag) == 1);
  if (!ok) {
    ERR_clear_error();
    return -1;
  }
  return updated + finished;
}

int Crypt::encryptDataWithAesGcm(const unsigned char* in, unsigned int len, unsigned char* out) {
  return aesGcm(true, in, len, out);
}

int Crypt::decryptDataWithAesGcm(const unsigned char* in, unsigned int len, unsigned char* out) {
  return aesGcm(false, in, len, out);
}

// Returns 0 rather than a length. Padding always adds 1 to 16 bytes, so 15 bytes encrypt to 16 and
// 16 bytes to 32, and out must have room for that.
int Crypt::aesCbc(bool encrypt, const unsigned char* in, unsigned int len, unsigned char* out) {
  const char* func = encrypt ? "encryptDataWithAesCbc" : "decryptDataWithAesCbc";
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int updated = 0;
  int finished = 0;
  // Indexes the second dimension of kCbcStepError; -1 means no step failed.
  int failedStep = -1;
  if (ctx == nullptr) {
    failedStep = 0;
  } else if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, mAesKey, mAesIv, encrypt ? 1 : 0) != 1) {
    failedStep = 1;
  } else if (len > INT_MAX - kCbcBlockLen || EVP_CipherUpdate(ctx, out, &updated, in, static_cast<int>(len)) != 1) {
    failedStep = 2;
  } else if (EVP_CipherFinal_ex(ctx, out + updated, &finished) != 1) {
    failedStep = 3;
  }
  EVP_CIPHER_CTX_free(ctx);
  if (failedStep >= 0) {
    SslError err;
    VEXA_LOG(LOG_ERROR, kCbcStepError[encrypt ? 1 : 0][failedStep], func, err.c_str());
    return -1;
  }
  if (!encrypt) {
    // Ends the plaintext as a C string, so out needs a byte beyond the decrypted data. Only this
    // terminator tells the caller where text ends.
    out[updated + finished] = 0;
    VEXA_LOG(LOG_LOW, "%s(): outlen1 = %d, outlen2 = %d\n", func, updated, finished);
  }
  return 0;
}

int Crypt::encryptDataWithAesCbc(const unsigned char* in, unsigned int len, unsigned char* out) {
  return aesCbc(true, in, len, out);
}

int Crypt::decryptDataWithAesCbc(const unsigned char* in, unsigned int len, unsigned char* out) {
  return aesCbc(false, in, len, out);
}

void Crypt::crypto_printf(const char*, ...) {}

}  // namespace Vexa
