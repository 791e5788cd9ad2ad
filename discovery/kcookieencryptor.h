// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QString>

namespace cloud_notify {

// Encrypts the session ids of the login cookie: RSA-OAEP with SHA-256 as the
// OAEP and the MGF1 digest and an empty label, under a PEM public key
// (SubjectPublicKeyInfo). No key material is logged.
class KCookieEncryptor
{
public:
    // The ciphertext of the UTF-8 bytes of `value`, as long as the modulus.
    // False for an unreadable or non-RSA key, an empty value or a refused
    // encryption (for instance a value too long for the key).
    static bool encrypt(const QString& pem, const QString& value, QByteArray& cipherText);
    // The cookie form of a value: the Base64 of its ciphertext with every "+"
    // written as "%2B".
    static bool encryptForCookie(const QString& pem, const QString& value, QString& text);

    KCookieEncryptor() = delete;
};

} // namespace cloud_notify
