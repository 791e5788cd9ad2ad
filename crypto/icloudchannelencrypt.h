// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "crypto/ciphererror.h"

#include <QByteArray>

namespace cloud_notify::KEncrypt {

// One cipher of the push channel. Every call is self-contained: it starts from
// the given key and IV (a stream cipher from the start of its key stream), so
// each message can be decrypted on its own and in any order.
//
// On a result other than CipherError::None `output` is left exactly as the
// caller passed it.
class ICloudChannelEncrypt
{
public:
    virtual ~ICloudChannelEncrypt();

    virtual CipherError encrypt(const QByteArray& input, const QByteArray& key,
                                const QByteArray& iv, QByteArray& output) = 0;
    virtual CipherError decrypt(const QByteArray& input, const QByteArray& key,
                                const QByteArray& iv, QByteArray& output) = 0;

protected:
    ICloudChannelEncrypt() = default;
    ICloudChannelEncrypt(const ICloudChannelEncrypt&) = default;
    ICloudChannelEncrypt& operator=(const ICloudChannelEncrypt&) = default;
};

} // namespace cloud_notify::KEncrypt
