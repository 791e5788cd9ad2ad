// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "crypto/icloudchannelencrypt.h"

namespace cloud_notify::KEncrypt {

// AES in CBC mode. Key: 16, 24 or 32 bytes (AES-128, -192, -256). IV: 1 to 16
// bytes, a shorter one extended with zero bytes to 16. Encrypt always appends
// p = 16 - (size mod 16) bytes of value p, so the output is 1 to 16 bytes longer
// than the input. Decrypt takes whole 16-byte blocks and removes as many bytes
// as the last decrypted byte says (only that byte is checked).
class KAesCbcEncrypt : public ICloudChannelEncrypt
{
public:
    KAesCbcEncrypt() = default;
    ~KAesCbcEncrypt() override;

    CipherError encrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) override;
    CipherError decrypt(const QByteArray& input, const QByteArray& key, const QByteArray& iv,
                        QByteArray& output) override;

private:
    static CipherError transform(bool encrypting, const QByteArray& input, const QByteArray& key,
                                 const QByteArray& iv, QByteArray& output);
};

} // namespace cloud_notify::KEncrypt
