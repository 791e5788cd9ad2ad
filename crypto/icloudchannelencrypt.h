// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QByteArray>

namespace cloud_notify::KEncrypt {

// One cipher of the push channel. Every call is self-contained: it starts from
// the given key and IV (a stream cipher from the start of its key stream), so
// each message can be decrypted on its own and in any order.
//
// On a nonzero result `output` is left exactly as the caller passed it.
class ICloudChannelEncrypt
{
public:
    // Result codes of the channel cipher. They are reported unchanged in the
    // channels' error records, so the values must not change.
    enum ResultCode : int
    {
        Success = 0,
        NoAlgorithm = 2,    // no algorithm selected
        UnusableKeyIv = 3,  // key or IV of an unusable length
        KeyRefused = 4,     // the key schedule refused the key
        EmptyInput = 5,     // nothing to transform
        UnknownType = 6,    // init was given an unknown algorithm type
        BadPadding = 7,     // decrypted data has unusable padding or length
        InternalError = 99, // memory exhaustion or a failure inside the crypto library
    };

    virtual ~ICloudChannelEncrypt();

    virtual int encrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) = 0;
    virtual int decrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) = 0;

protected:
    ICloudChannelEncrypt() = default;
    ICloudChannelEncrypt(const ICloudChannelEncrypt&) = default;
    ICloudChannelEncrypt& operator=(const ICloudChannelEncrypt&) = default;
};

} // namespace cloud_notify::KEncrypt
