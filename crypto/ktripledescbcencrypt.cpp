// SPDX-License-Identifier: Apache-2.0
#include "crypto/ktripledescbcencrypt.h"

#include "crypto/kevpcipher.h"

namespace cloud_notify::KEncrypt {

namespace {
// Checks the key and IV sizes, then leaves padding and CBC chaining to KEvpCipher. Both directions
// pass through transform(), which picks the cipher call by a flag, so they share the same checks
// and error codes.
constexpr int kKeySize = 24;
constexpr int kIvSize = 8;
} // namespace

KTripleDesCbcEncrypt::~KTripleDesCbcEncrypt() = default;

CipherError KTripleDesCbcEncrypt::encrypt(const QByteArray& input, const QByteArray& key,
                                          const QByteArray& iv, QByteArray& output)
{
    return transform(true, input, key, iv, output);
}

CipherError KTripleDesCbcEncrypt::decrypt(const QByteArray& input, const QByteArray& key,
                                          const QByteArray& iv, QByteArray& output)
{
    return transform(false, input, key, iv, output);
}

CipherError KTripleDesCbcEncrypt::transform(bool encrypting, const QByteArray& input,
                                            const QByteArray& key, const QByteArray& iv,
                                            QByteArray& output)
{
    try {
        // KEvpCipher receives the IV as a bare pointer without a length, so its size must be
        // settled here.
        if (key.size() != kKeySize || iv.size() != kIvSize) {
            return CipherError::UnusableKeyIv;
        }
        // Empty input is refused when encrypting as well, although padding alone would turn it
        // into one block of 8 bytes.
        if (input.isEmpty()) {
            return CipherError::EmptyInput;
        }
        const auto* ivBlock = reinterpret_cast<const unsigned char*>(iv.constData());
        return encrypting ? KEvpCipher::encryptPadded(KEvpCipher::TripleDesEde3Cbc, key, ivBlock,
                                                      input, output)
                          : KEvpCipher::decryptPadded(KEvpCipher::TripleDesEde3Cbc, key, ivBlock,
                                                      input, output);
    } catch (...) {
        return CipherError::InternalError;
    }
}

} // namespace cloud_notify::KEncrypt
