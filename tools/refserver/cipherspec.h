// SPDX-License-Identifier: Apache-2.0
#pragma once

// The channel cipher parameters the reference server hands out in its login
// answers ("EncryptInfo") and applies to the bodies of encrypted sessions.

#include <QByteArray>
#include <QString>

namespace cloud_notify::refserver {

struct CipherSpec
{
    int type = 0; // 1 AES-CBC, 2 RC4, 3 triple-DES-CBC; 0 none
    QByteArray key;
    QByteArray iv;

    bool isSet() const { return type != 0; }

    // "aes", "rc4" or "3des" (also "tripledes"); 0 for any other text.
    static int typeForName(const QString& name);
    static QString nameForType(int type);

    // Fresh printable key and IV of the lengths the algorithm takes (AES-128:
    // 16 and 16, RC4: 16 and none, triple-DES: 24 and 8), drawn from the
    // system's random source. A type other than 1, 2 or 3 gives an unset spec.
    static CipherSpec random(int type);
};

} // namespace cloud_notify::refserver
