// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>
#include <QString>

namespace cloud_notify::test {

// The private half of a cookie key, as the fake login service uses it: decrypts
// RSA-OAEP (SHA-256, MGF1 SHA-256) ciphertext. Empty on any failure.
QByteArray rsaOaepDecrypt(const QByteArray& privateKeyPem, const QByteArray& cipherText);
// A cookie value ("%2B" for "+", Base64 of the ciphertext) decrypted to text;
// a null string when it does not decrypt.
QString decryptCookieValue(const QByteArray& privateKeyPem, const QString& value);
QByteArray readTestFile(const QString& name); // a file of data/

} // namespace cloud_notify::test
