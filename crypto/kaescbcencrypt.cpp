// SPDX-License-Identifier: Apache-2.0
#include "crypto/kaescbcencrypt.h"

#include "crypto/kevpcipher.h"

#include <cstring>

namespace cloud_notify::KEncrypt {

namespace {
constexpr int kBlockSize = 16;
// Longest key whose length in bits still fits the key-size argument (an int).
constexpr int kMaxKeyBytes = 0x0FFFFFFF;
} // namespace

KAesCbcEncrypt::~KAesCbcEncrypt() = default;

CipherError KAesCbcEncrypt::encrypt(const QByteArray& input, const QByteArray& key,
                                    const QByteArray& iv, QByteArray& output)
{
    return transform(true, input, key, iv, output);
}

CipherError KAesCbcEncrypt::decrypt(const QByteArray& input, const QByteArray& key,
                                    const QByteArray& iv, QByteArray& output)
{
    return transform(false, input, key, iv, output);
}

CipherError KAesCbcEncrypt::transform(bool encrypting, const QByteArray& input,
                                      const QByteArray& key, const QByteArray& iv,
                                      QByteArray& output)
{
    try {
        if (key.isEmpty() || iv.isEmpty() || iv.size() > kBlockSize) {
            return CipherError::UnusableKeyIv;
        }
        if (key.size() > kMaxKeyBytes) {
            return CipherError::KeyRefused;
        }
        KEvpCipher::Algorithm algorithm;
        switch (key.size()) {
        case 16:
            algorithm = KEvpCipher::Aes128Cbc;
            break;
        case 24:
            algorithm = KEvpCipher::Aes192Cbc;
            break;
        case 32:
            algorithm = KEvpCipher::Aes256Cbc;
            break;
        default:
            return CipherError::KeyRefused;
        }
        unsigned char ivBlock[kBlockSize] = {};
        std::memcpy(ivBlock, iv.constData(), size_t(iv.size()));
        if (input.isEmpty()) {
            return CipherError::EmptyInput;
        }
        return encrypting ? KEvpCipher::encryptPadded(algorithm, key, ivBlock, input, output)
                          : KEvpCipher::decryptPadded(algorithm, key, ivBlock, input, output);
    } catch (...) {
        return CipherError::InternalError;
    }
}

} // namespace cloud_notify::KEncrypt
