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

    ~ThreadContexts()
    {
        for (EVP_CIPHER_CTX*& context : contexts) {
            EVP_CIPHER_CTX_free(context);
            context = nullptr;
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
    explicit CipherRun(KEvpCipher::Algorithm algorithm) : m_algorithm(algorithm) { ERR_set_mark(); }

    ~CipherRun()
    {
        if (m_failed) {
            EVP_CIPHER_CTX*& slot = t_contexts.contexts[m_algorithm];
            EVP_CIPHER_CTX_free(slot);
            slot = nullptr;
        }
        ERR_pop_to_mark();
    }

    CipherRun(const CipherRun&) = delete;
    CipherRun& operator=(const CipherRun&) = delete;

    bool start(bool encrypt, const QByteArray& key, const unsigned char* iv)
    {
        EVP_CIPHER_CTX*& slot = t_contexts.contexts[m_algorithm];
        const int direction = encrypt ? 1 : 0;
        if (!slot) {
            const EVP_CIPHER* cipher = CipherTable::instance().cipher(m_algorithm);
            if (!cipher) {
                return fail();
            }
            slot = EVP_CIPHER_CTX_new();
            if (!slot) {
                return fail();
            }
            if (!EVP_CipherInit_ex2(slot, cipher, nullptr, nullptr, direction, nullptr)) {
                return fail();
            }
        }
        m_context = slot;
        if (m_algorithm == KEvpCipher::Rc4) {
            if (EVP_CIPHER_CTX_set_key_length(m_context, key.size()) != 1) {
                return fail();
            }
        } else if (EVP_CIPHER_CTX_get_key_length(m_context) != key.size() ||
                   EVP_CIPHER_CTX_get_iv_length(m_context) != KEvpCipher::blockSize(m_algorithm)) {
            return fail();
        }
        // A null cipher keeps the context's implementation and resets its state:
        // new key schedule, chaining from `iv`, nothing buffered.
        if (!EVP_CipherInit_ex2(m_context, nullptr,
                                reinterpret_cast<const unsigned char*>(key.constData()), iv,
                                direction, nullptr)) {
            return fail();
        }
        // The callers pad themselves.
        if (m_algorithm != KEvpCipher::Rc4 && EVP_CIPHER_CTX_set_padding(m_context, 0) != 1) {
            return fail();
        }
        return true;
    }

    // Transforms exactly `size` bytes into `out`.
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

    // Nothing may be left: all input was whole blocks.
    bool finish()
    {
        unsigned char rest[EVP_MAX_BLOCK_LENGTH];
        int written = 0;
        if (!EVP_CipherFinal_ex(m_context, rest, &written) || written != 0) {
            return fail();
        }
        return true;
    }

private:
    bool fail()
    {
        m_failed = true;
        return false;
    }

    KEvpCipher::Algorithm m_algorithm;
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

int KEvpCipher::encryptPadded(Algorithm algorithm, const QByteArray& key, const unsigned char* iv,
                              const QByteArray& input, QByteArray& output)
{
    const int block = blockSize(algorithm);
    const int size = input.size();
    const int whole = size - size % block;
    const int pad = block - size % block; // 1 to block
    if (size > std::numeric_limits<int>::max() - pad) {
        return ICloudChannelEncrypt::InternalError;
    }
    QByteArray result(size + pad, Qt::Uninitialized);

    // The padded last block is built aside, so the input is never copied.
    unsigned char last[EVP_MAX_BLOCK_LENGTH];
    std::memcpy(last, input.constData() + whole, size_t(size - whole));
    std::memset(last + (size - whole), pad, size_t(pad));

    CipherRun run(algorithm);
    unsigned char* out = bytes(result);
    if (!run.start(true, key, iv) || !run.update(bytes(input), whole, out) ||
        !run.update(last, block, out + whole) || !run.finish()) {
        return ICloudChannelEncrypt::InternalError;
    }
    output = std::move(result);
    return ICloudChannelEncrypt::Success;
}

int KEvpCipher::decryptPadded(Algorithm algorithm, const QByteArray& key, const unsigned char* iv,
                              const QByteArray& input, QByteArray& output)
{
    const int block = blockSize(algorithm);
    const int size = input.size();
    if (size == 0 || size % block != 0) {
        return ICloudChannelEncrypt::BadPadding;
    }
    QByteArray result(size, Qt::Uninitialized);
    {
        CipherRun run(algorithm);
        if (!run.start(false, key, iv) || !run.update(bytes(input), size, bytes(result)) ||
            !run.finish()) {
            return ICloudChannelEncrypt::InternalError;
        }
    }
    const int pad = static_cast<unsigned char>(result.at(size - 1));
    if (pad == 0 || pad >= size) {
        return ICloudChannelEncrypt::BadPadding;
    }
    result.truncate(size - pad);
    output = std::move(result);
    return ICloudChannelEncrypt::Success;
}

int KEvpCipher::applyStream(Algorithm algorithm, const QByteArray& key, const QByteArray& input,
                            QByteArray& output)
{
    QByteArray result(input.size(), Qt::Uninitialized);
    CipherRun run(algorithm);
    if (!run.start(true, key, nullptr) || !run.update(bytes(input), input.size(), bytes(result)) ||
        !run.finish()) {
        return ICloudChannelEncrypt::InternalError;
    }
    output = std::move(result);
    return ICloudChannelEncrypt::Success;
}

} // namespace cloud_notify::KEncrypt
