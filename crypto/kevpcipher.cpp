// SPDX-License-Identifier: Apache-2.0
#include "crypto/kevpcipher.h"

#include "crypto/icloudchannelencrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <limits>

namespace cloud_notify::KEncrypt {

namespace {

constexpr int kAlgorithmCount = KEvpCipher::Rc4 + 1;

const char* const kCipherNames[kAlgorithmCount] = {
    "AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "DES-EDE3-CBC", "RC4",
};

// The private library context and the cipher implementations fetched from it,
// built on first use and released at process exit. A cipher that cannot be
// fetched (say, the legacy provider module is missing) stays null and every
// call with it fails with InternalError.
class CipherTable
{
public:
    static const CipherTable& instance()
    {
        static const CipherTable table;
        return table;
    }

    const EVP_CIPHER* cipher(KEvpCipher::Algorithm algorithm) const { return m_ciphers[algorithm]; }

    CipherTable(const CipherTable&) = delete;
    CipherTable& operator=(const CipherTable&) = delete;

private:
    CipherTable()
    {
        ERR_set_mark();
        m_libctx = OSSL_LIB_CTX_new();
        if (m_libctx) {
            m_default = OSSL_PROVIDER_load(m_libctx, "default");
            m_legacy = OSSL_PROVIDER_load(m_libctx, "legacy");
            for (int i = 0; i < kAlgorithmCount; ++i) {
                m_ciphers[i] = EVP_CIPHER_fetch(m_libctx, kCipherNames[i], nullptr);
            }
        }
        ERR_pop_to_mark();
    }

    ~CipherTable()
    {
        for (EVP_CIPHER*& cipher : m_ciphers) {
            EVP_CIPHER_free(cipher);
            cipher = nullptr;
        }
        if (m_legacy) {
            OSSL_PROVIDER_unload(m_legacy);
        }
        if (m_default) {
            OSSL_PROVIDER_unload(m_default);
        }
        OSSL_LIB_CTX_free(m_libctx);
    }

    OSSL_LIB_CTX* m_libctx = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    EVP_CIPHER* m_ciphers[kAlgorithmCount] = {};
};

// One reusable context per cipher and thread, so that a message costs a key
// schedule and no allocation inside OpenSSL. Released when the thread ends.
struct ThreadContexts
{
    EVP_CIPHER_CTX* contexts[kAlgorithmCount] = {};
    int keyLengths[kAlgorithmCount] = {}; // RC4: the key length last set

    void drop(KEvpCipher::Algorithm algorithm)
    {
        EVP_CIPHER_CTX_free(contexts[algorithm]);
        contexts[algorithm] = nullptr;
        keyLengths[algorithm] = 0;
    }

    ~ThreadContexts()
    {
        for (int i = 0; i < kAlgorithmCount; ++i) {
            drop(static_cast<KEvpCipher::Algorithm>(i));
        }
    }
};

thread_local ThreadContexts t_contexts;

// One message through the thread's context of one cipher. Errors OpenSSL
// queues on the way are removed again, so that other users of the thread's
// error queue (TLS sockets) never see them; after a failure the context is
// thrown away and the next message builds a new one.
class CipherRun
{
public:
    // ERR_set_mark sets no mark on an empty queue; then a successful run has
    // nothing to undo, and ERR_pop_to_mark would remove everything queued
    // since, which are only our own errors.
    explicit CipherRun(KEvpCipher::Algorithm algorithm)
        : m_algorithm(algorithm), m_marked(ERR_set_mark() == 1)
    {}

    ~CipherRun()
    {
        if (m_failed) {
            t_contexts.drop(m_algorithm);
            ERR_pop_to_mark();
        } else if (m_marked) {
            ERR_clear_last_mark();
        }
    }

    CipherRun(const CipherRun&) = delete;
    CipherRun& operator=(const CipherRun&) = delete;

    bool start(bool encrypt, const QByteArray& key, const unsigned char* iv)
    {
        EVP_CIPHER_CTX*& slot = t_contexts.contexts[m_algorithm];
        const int direction = encrypt ? 1 : 0;
        const bool stream = m_algorithm == KEvpCipher::Rc4;
        if (!slot && !create(slot, direction, stream)) {
            return fail();
        }
        m_context = slot;
        if (stream) {
            int& keyLength = t_contexts.keyLengths[m_algorithm];
            if (keyLength != key.size()) {
                keyLength = 0;
                if (EVP_CIPHER_CTX_set_key_length(m_context, key.size()) != 1) {
                    return fail();
                }
                keyLength = key.size();
            }
        } else if (EVP_CIPHER_get_key_length(EVP_CIPHER_CTX_get0_cipher(m_context)) != key.size()) {
            return fail();
        }
        // A null cipher keeps the context's implementation and its settings
        // (padding off) and resets its state: new key schedule, chaining from
        // `iv`, nothing buffered.
        if (!EVP_CipherInit_ex2(m_context, nullptr,
                                reinterpret_cast<const unsigned char*>(key.constData()), iv,
                                direction, nullptr)) {
            return fail();
        }
        return true;
    }

    // Transforms exactly `size` bytes into `out`. With OpenSSL's padding off,
    // whole blocks in are whole blocks out and nothing stays buffered, so no
    // final call is needed: the length check covers it.
    bool update(const unsigned char* in, int size, unsigned char* out)
    {
        if (size == 0) {
            return true;
        }
        int written = 0;
        if (!EVP_CipherUpdate(m_context, out, &written, in, size) || written != size) {
            return fail();
        }
        return true;
    }

private:
    // A context bound to the cipher, with OpenSSL's padding off (the callers
    // pad themselves). Should padding ever be on, a decrypting update holds a
    // block back and its length check fails the message; an encrypting one
    // writes no more than it is given either way.
    bool create(EVP_CIPHER_CTX*& slot, int direction, bool stream)
    {
        const EVP_CIPHER* cipher = CipherTable::instance().cipher(m_algorithm);
        if (!cipher ||
            (!stream &&
             (EVP_CIPHER_get_iv_length(cipher) != KEvpCipher::blockSize(m_algorithm) ||
              EVP_CIPHER_get_block_size(cipher) != KEvpCipher::blockSize(m_algorithm)))) {
            return false;
        }
        slot = EVP_CIPHER_CTX_new();
        if (!slot || !EVP_CipherInit_ex2(slot, cipher, nullptr, nullptr, direction, nullptr)) {
            return false;
        }
        return stream || EVP_CIPHER_CTX_set_padding(slot, 0) == 1;
    }

    bool fail()
    {
        m_failed = true;
        return false;
    }

    KEvpCipher::Algorithm m_algorithm;
    bool m_marked;
    EVP_CIPHER_CTX* m_context = nullptr;
    bool m_failed = false;
};

const unsigned char* bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

unsigned char* bytes(QByteArray& data)
{
    return reinterpret_cast<unsigned char*>(data.data());
}

} // namespace

int KEvpCipher::blockSize(Algorithm algorithm)
{
    switch (algorithm) {
    case Aes128Cbc:
    case Aes192Cbc:
    case Aes256Cbc:
        return 16;
    case TripleDesEde3Cbc:
        return 8;
    case Rc4:
        break;
    }
    return 1;
}

CipherError KEvpCipher::encryptPadded(Algorithm algorithm, const QByteArray& key,
                                      const unsigned char* iv, const QByteArray& input,
                                      QByteArray& output)
{
    const int block = blockSize(algorithm);
    const int size = input.size();
    const int whole = size - size % block;
    const int pad = block - size % block; // 1 to block
    if (size > std::numeric_limits<int>::max() - pad) {
        return CipherError::InternalError;
    }
    QByteArray result(size + pad, Qt::Uninitialized);

    // The padded last block is built aside, so the input is never copied.
    unsigned char last[EVP_MAX_BLOCK_LENGTH];
    std::memcpy(last, input.constData() + whole, size_t(size - whole));
    std::memset(last + (size - whole), pad, size_t(pad));

    CipherRun run(algorithm);
    unsigned char* out = bytes(result);
    if (!run.start(true, key, iv) || !run.update(bytes(input), whole, out) ||
        !run.update(last, block, out + whole)) {
        return CipherError::InternalError;
    }
    output = std::move(result);
    return CipherError::None;
}

CipherError KEvpCipher::decryptPadded(Algorithm algorithm, const QByteArray& key,
                                      const unsigned char* iv, const QByteArray& input,
                                      QByteArray& output)
{
    const int block = blockSize(algorithm);
    const int size = input.size();
    if (size == 0 || size % block != 0) {
        return CipherError::BadPadding;
    }
    QByteArray result(size, Qt::Uninitialized);
    {
        CipherRun run(algorithm);
        if (!run.start(false, key, iv) || !run.update(bytes(input), size, bytes(result))) {
            return CipherError::InternalError;
        }
    }
    const int pad = static_cast<unsigned char>(result.at(size - 1));
    if (pad == 0 || pad >= size) {
        return CipherError::BadPadding;
    }
    result.truncate(size - pad);
    output = std::move(result);
    return CipherError::None;
}

CipherError KEvpCipher::applyStream(Algorithm algorithm, const QByteArray& key,
                                    const QByteArray& input, QByteArray& output)
{
    QByteArray result(input.size(), Qt::Uninitialized);
    CipherRun run(algorithm);
    if (!run.start(true, key, nullptr) || !run.update(bytes(input), input.size(), bytes(result))) {
        return CipherError::InternalError;
    }
    output = std::move(result);
    return CipherError::None;
}

} // namespace cloud_notify::KEncrypt
