// SPDX-License-Identifier: Apache-2.0
#include "testrsa.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace cloud_notify::test {

// Decrypts RSA-OAEP values for the tests and loads their data files. decryptCookieValue turns
// cookie text back into ciphertext and passes it to rsaOaepDecrypt, where each OpenSSL step runs
// only if the one before it succeeded. A bad key or ciphertext therefore ends as an empty result,
// without a reported cause.
QByteArray rsaOaepDecrypt(const QByteArray& privateKeyPem, const QByteArray& cipherText)
{
    QByteArray result;
    BIO* bio = BIO_new_mem_buf(privateKeyPem.constData(), privateKeyPem.size());
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const auto* in = reinterpret_cast<const unsigned char*>(cipherText.constData());
    size_t length = 0;
    if (ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
        EVP_PKEY_decrypt(ctx, nullptr, &length, in, size_t(cipherText.size())) > 0) {
        // The call with a null output buffer gives only an upper bound for the plaintext, the
        // modulus size: 256 bytes for a 2048-bit key.
        QByteArray out(int(length), '\0');
        if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &length, in,
                             size_t(cipherText.size())) > 0) {
            // The second call has set length to the real plaintext size; without this cut the
            // result would keep trailing zero bytes.
            out.resize(int(length));
            result = out;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bio);
    // OpenSSL's error queue belongs to the thread, so entries left by a failed decryption could be
    // taken for errors of a later call.
    ERR_clear_error();
    return result;
}

QString decryptCookieValue(const QByteArray& privateKeyPem, const QString& value)
{
    QString base64 = value;
    base64.replace(QStringLiteral("%2B"), QStringLiteral("+"));
    const QByteArray plain =
        rsaOaepDecrypt(privateKeyPem, QByteArray::fromBase64(base64.toLatin1()));
    return plain.isEmpty() ? QString() : QString::fromUtf8(plain);
}

QByteArray readTestFile(const QString& name)
{
    QFile file(QStringLiteral(CLOUDNOTIFY_TEST_DATA_DIR "/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace cloud_notify::test
