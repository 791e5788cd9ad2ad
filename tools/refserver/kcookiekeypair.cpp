// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kcookiekeypair.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <mutex>

namespace cloud_notify::refserver {

namespace {

struct CtxFree
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

bool setOaep(EVP_PKEY_CTX* context)
{
    // Padding comes first because OpenSSL accepts an OAEP digest only in that mode. The calls can
    // fail with 0 or a negative value, hence the test against 0.
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) > 0;
}

using OaepInit = int (*)(EVP_PKEY_CTX*);
using OaepOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

// One RSA-OAEP operation with key (encryption or decryption): the size
// query, then the operation into a buffer of that size. output is written
// only on success; an empty input fails.
bool runOaep(EVP_PKEY* key, OaepInit init, OaepOperation operation, const QByteArray& input,
             QByteArray& output)
{
    if (input.isEmpty()) {
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || init(context.get()) <= 0 || !setOaep(context.get())) {
        return false;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(input.constData());
    size_t length = 0;
    if (operation(context.get(), nullptr, &length, in, size_t(input.size())) <= 0) {
        return false;
    }
    QByteArray out(int(length), Qt::Uninitialized);
    if (operation(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                  size_t(input.size())) <= 0) {
        return false;
    }
    // The size query gives an upper bound, the second call the true length: with a 2048-bit key,
    // the buffer for a decrypted 10-byte text is cut to 10 here.
    out.resize(int(length));
    output = out;
    return true;
}

} // namespace

// Takes ownership of key. An m_publicPem left empty is the sign of failure that generate() checks.
KCookieKeyPair::KCookieKeyPair(EVP_PKEY* key) : m_key(key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_PUBKEY(bio, m_key) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        if (length > 0) {
            // The bytes belong to the BIO, so they are copied before it is freed.
            m_publicPem = QByteArray(data, int(length));
        }
    }
    BIO_free(bio);
}

KCookieKeyPair::~KCookieKeyPair()
{
    EVP_PKEY_free(m_key);
}

std::shared_ptr<const KCookieKeyPair> KCookieKeyPair::shared(QString* error)
{
    static std::once_flag once;
    static std::shared_ptr<const KCookieKeyPair> pair;
    static QString failure;
    // generate() reports failure by returning null, so call_once counts the attempt as done: a
    // failure is kept, and later callers get null with the same text.
    std::call_once(once, [] { pair = generate(2048, &failure); });
    if (!pair && error) {
        *error = failure;
    }
    return pair;
}

std::shared_ptr<KCookieKeyPair> KCookieKeyPair::generate(int bits, QString* error)
{
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key) {
        if (error) {
            *error = QStringLiteral("generating the RSA key failed");
        }
        return nullptr;
    }
    // From here the pair owns the key, so the early return below frees it too.
    std::shared_ptr<KCookieKeyPair> pair(new KCookieKeyPair(key));
    if (pair->m_publicPem.isEmpty()) {
        if (error) {
            *error = QStringLiteral("writing the RSA public key failed");
        }
        return nullptr;
    }
    return pair;
}

bool KCookieKeyPair::encrypt(const QByteArray& plain, QByteArray& cipherText) const
{
    return runOaep(m_key, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plain, cipherText);
}

bool KCookieKeyPair::decrypt(const QByteArray& cipherText, QByteArray& plain) const
{
    return runOaep(m_key, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, cipherText, plain);
}

QString KCookieKeyPair::encryptCookieValue(const QByteArray& plain) const
{
    QByteArray cipherText;
    if (!encrypt(plain, cipherText)) {
        return QString();
    }
    return QString::fromLatin1(cipherText.toBase64())
        .replace(QLatin1Char('+'), QStringLiteral("%2B"));
}

// Strict about the Base64: one foreign character fails the whole value. An empty value fails in
// runOaep() at the latest, and plain keeps its old content on failure.
bool KCookieKeyPair::decryptCookieValue(const QString& value, QByteArray& plain) const
{
    QString base64 = value.trimmed();
    // "%2b" is accepted like "%2B", and a bare "+" passes unchanged.
    base64.replace(QStringLiteral("%2B"), QStringLiteral("+"), Qt::CaseInsensitive);
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return false;
    }
    return decrypt(*decoded, plain);
}

} // namespace cloud_notify::refserver
