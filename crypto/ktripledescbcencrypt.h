// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "crypto/icloudchannelencrypt.h"

namespace cloud_notify::KEncrypt {

// Triple-DES EDE with three keys in CBC mode. Key: exactly 24 bytes, taken as
// K1, K2, K3 without parity adjustment or weak-key check. IV: exactly 8 bytes.
// Padding as for AES, with 8-byte blocks: encrypt appends p = 8 - (size mod 8)
// bytes of value p; decrypt takes whole blocks and checks only the last byte.
class KTripleDesCbcEncrypt : public ICloudChannelEncrypt
{
public:
    KTripleDesCbcEncrypt() = default;
    ~KTripleDesCbcEncrypt() override;

    CipherError encrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) override;
    CipherError decrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) override;

private:
    static CipherError transform(bool encrypting, const QByteArray& input, const QByteArray& key,
                                 const QByteArray& iv, QByteArray& output);
};

} // namespace cloud_notify::KEncrypt
