// SPDX-License-Identifier: Apache-2.0
#pragma once

// The RSA key pair behind the reference server's public-key document: the
// client encrypts its session ids with the public half for the login cookie
// (RSA-OAEP, SHA-256 digest and MGF1, empty label), the login endpoint reads
// them back with the private half. Made at run time; the private key never
// leaves the process.

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

namespace cloud_notify::refserver {

class KCookieKeyPair
{
public:
    // One 2048-bit pair per process, made on first use; null when OpenSSL failed.
    static std::shared_ptr<const KCookieKeyPair> shared(QString* error = nullptr);
    static std::shared_ptr<KCookieKeyPair> generate(int bits, QString* error = nullptr);

    ~KCookieKeyPair();
    KCookieKeyPair(const KCookieKeyPair&) = delete;
    KCookieKeyPair& operator=(const KCookieKeyPair&) = delete;

    // SubjectPublicKeyInfo PEM text of the public half.
    QByteArray publicKeyPem() const { return m_publicPem; }

    bool encrypt(const QByteArray& plain, QByteArray& cipherText) const;
    bool decrypt(const QByteArray& cipherText, QByteArray& plain) const;

    // One cookie value as the client writes it: Base64 of the ciphertext with
    // every "+" written as "%2B".
    QString encryptCookieValue(const QByteArray& plain) const;
    bool decryptCookieValue(const QString& value, QByteArray& plain) const;

private:
    explicit KCookieKeyPair(evp_pkey_st* key);

    evp_pkey_st* m_key = nullptr;
    QByteArray m_publicPem;
};

} // namespace cloud_notify::refserver
