// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "crypto/icloudchannelencrypt.h"

namespace cloud_notify::KEncrypt {

// RC4. Key: any nonzero length; the IV is not used. Encryption and decryption
// are the same operation: the input combined with the key stream from its
// first byte, output as long as the input.
class KRc4Encrypt : public ICloudChannelEncrypt
{
public:
    KRc4Encrypt() = default;
    ~KRc4Encrypt() override;

    CipherError encrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) override;
    CipherError decrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) override;

private:
    static CipherError transform(const QByteArray& input, const QByteArray& key,
                                 QByteArray& output);
};

} // namespace cloud_notify::KEncrypt
