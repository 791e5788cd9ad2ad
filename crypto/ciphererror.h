// SPDX-License-Identifier: Apache-2.0
#pragma once

// The result of one operation of a channel cipher.

#include <QObject>
#include <QString>

namespace cloud_notify {
namespace KEncrypt {
Q_NAMESPACE

// The values are reported unchanged as the "errorcode" of the channels'
// cipher records (EncryptErrorInfo), so they must not change.
enum class CipherError : int
{
    None = 0,           // success
    NoAlgorithm = 2,    // no algorithm selected
    UnusableKeyIv = 3,  // key or IV of an unusable length
    KeyRefused = 4,     // the key schedule refused the key
    EmptyInput = 5,     // nothing to transform
    UnknownType = 6,    // init was given an unknown algorithm type
    BadPadding = 7,     // decrypted data has unusable padding or length
    InternalError = 99, // memory exhaustion or a failure inside the crypto library
};
Q_ENUM_NS(CipherError)

// The code of the cipher records: the value in decimal ("0" for None).
QString reportText(CipherError error);

} // namespace KEncrypt
} // namespace cloud_notify
