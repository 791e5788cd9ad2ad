// SPDX-License-Identifier: Apache-2.0
#include "discovery/kcookieencryptor.h"

#include "common/log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace cloud_notify {
namespace {

// These deleters let each early return in encrypt() free what has been made so far.
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Leaves no error of ours in the thread's OpenSSL error queue.
bool failed(const char* step)
{
    ERR_clear_error();
    CN_WARNING(QStringLiteral("cookie encryption failed at ") % QLatin1String(step));
    return false;
}

} // namespace

bool KCookieEncryptor::encrypt(const QString& pem, const QString& value, QByteArray& cipherText)
{
    const QByteArray pemBytes = pem.toUtf8();
    const QByteArray plain = value.toUtf8();
    if (pemBytes.isEmpty() || plain.isEmpty()) {
        return failed("input");
    }
    // The BIO reads the bytes in place without copying them, so pemBytes must outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pemBytes.constData(), pemBytes.size()));
    if (!bio) {
        return failed("bio");
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        return failed("key");
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // The order matters: OpenSSL accepts the OAEP digest only once the context is initialized and
    // the OAEP padding is chosen.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
        return failed("padding");
    }
    const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
    const size_t inLength = size_t(plain.size());
    size_t outLength = 0;
    // A null output only asks for the size needed; a 2048-bit key gives 256 bytes.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, in, inLength) <= 0 || outLength == 0) {
        return failed("length");
    }
    QByteArray out(int(outLength), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength, in,
                         inLength) <= 0) {
        return failed("encrypt");
    }
    // The second call stores the number of bytes really written in outLength, so the array is cut
    // to that.
    out.resize(int(outLength));
    cipherText = out;
    return true;
}

bool KCookieEncryptor::encryptForCookie(const QString& pem, const QString& value, QString& text)
{
    QByteArray cipherText;
    if (!encrypt(pem, value, cipherText)) {
        return false;
    }
    // Base64 may contain "+", which form decoding would turn into a space.
    text =
        QString::fromLatin1(cipherText.toBase64()).replace(QLatin1Char('+'), QLatin1String("%2B"));
    return true;
}

} // namespace cloud_notify
