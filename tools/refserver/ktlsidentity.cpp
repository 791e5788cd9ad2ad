// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/ktlsidentity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace cloud_notify::refserver {

namespace {

// Makes a self-signed certificate and its key in memory with OpenSSL and hands them to Qt as PEM
// text. generate() fills in the certificate step by step and signs it at the end; shared() calls
// it once and keeps the result for the process. The small deleter types let unique_ptr free the
// OpenSSL objects on each early return.
struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree
{
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

// The BIO keeps its buffer; QByteArray copies it, so the result outlives the BIO.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, int(length)) : QByteArray();
}

// Issuer and subject in the context are the same certificate, as it signs itself. X509_add_ext()
// stores a copy, so the local extension can be freed on return.
bool addExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

} // namespace

std::shared_ptr<const KTlsIdentity> KTlsIdentity::shared(QString* error)
{
    static std::once_flag once;
    static std::shared_ptr<const KTlsIdentity> identity;
    static QString failure;
    // A failure is kept as well: later calls don't try again, but return null with the same
    // reason.
    std::call_once(once, [] { identity = generate(2, &failure); });
    if (!identity && error) {
        *error = failure;
    }
    return identity;
}

std::shared_ptr<KTlsIdentity> KTlsIdentity::generate(int days, QString* error)
{
    // Stores the reason and yields a null pointer, so that a failed step can leave in one
    // statement.
    auto fail = [error](const char* what) {
        if (error) {
            *error = QString::fromLatin1(what);
        }
        return std::shared_ptr<KTlsIdentity>();
    };

    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
    if (!key) {
        return fail("generating the TLS key failed");
    }
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // The version field counts from zero: 2 means X.509 version 3, which extensions require.
    if (!cert || X509_set_version(cert.get(), 2) != 1) {
        return fail("creating the certificate failed");
    }
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, int(sizeof(serialBytes))) != 1) {
        return fail("drawing the serial number failed");
    }
    // With the top bit clear the DER integer needs no extra leading zero byte; a first byte of
    // 0xff becomes 0x7f.
    serialBytes[0] &= 0x7f; // a positive serial
    BIGNUM* serial = BN_bin2bn(serialBytes, int(sizeof(serialBytes)), nullptr);
    // The value is written into the certificate's own integer, so the BIGNUM can be freed at once.
    // BN_free() accepts null.
    const bool serialSet = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    if (!serialSet) {
        return fail("setting the serial number failed");
    }
    // Starting 60 seconds back tolerates a verifier whose clock is slightly behind. With days = 2
    // the end lies 172800 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(days) * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("vevavivodova reference server"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // The public key must be set before the extensions, because the "hash" key identifier is
    // computed from it.
    X509_set_pubkey(cert.get(), key.get());
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash")) {
        return fail("adding the certificate extensions failed");
    }
    // The signature covers the fields set above, so a later change to them would invalidate it.
    // X509_sign() returns the signature's size, hence the test for a positive value.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        return fail("signing the certificate failed");
    }

    std::unique_ptr<BIO, BioFree> certBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return fail("writing the TLS identity failed");
    }
    std::shared_ptr<KTlsIdentity> identity(new KTlsIdentity);
    identity->m_certificatePem = bioBytes(certBio.get());
    identity->m_certificate = QSslCertificate(identity->m_certificatePem, QSsl::Pem);
    identity->m_key = QSslKey(bioBytes(keyBio.get()), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    // Qt's constructors report unreadable input as a null object, not as an error, so both are
    // checked here.
    if (identity->m_certificate.isNull() || identity->m_key.isNull()) {
        return fail("Qt could not read the TLS identity (is Qt built with OpenSSL?)");
    }
    return identity;
}

} // namespace cloud_notify::refserver
