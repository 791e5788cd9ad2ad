// SPDX-License-Identifier: Apache-2.0
#include "crypto/krc4encrypt.h"

#include "crypto/kevpcipher.h"

namespace cloud_notify::KEncrypt {

// Applies one key-stream operation for both directions, so running it again with the same key
// restores the original bytes. The key and input are checked here before the shared cipher class
// is called.
KRc4Encrypt::~KRc4Encrypt() = default;

CipherError KRc4Encrypt::encrypt(const QByteArray& input, const QByteArray& key,
                                 const QByteArray& iv, QByteArray& output)
{
    Q_UNUSED(iv)
    return transform(input, key, output);
}

CipherError KRc4Encrypt::decrypt(const QByteArray& input, const QByteArray& key,
                                 const QByteArray& iv, QByteArray& output)
{
    Q_UNUSED(iv)
    return transform(input, key, output);
}

CipherError KRc4Encrypt::transform(const QByteArray& input, const QByteArray& key,
                                   QByteArray& output)
{
    try {
        // The key is tested first, so an empty key gives UnusableKeyIv even when the input is
        // empty too.
        if (key.isEmpty()) {
            return CipherError::UnusableKeyIv;
        }
        if (input.isEmpty()) {
            return CipherError::EmptyInput;
        }
        return KEvpCipher::applyStream(KEvpCipher::Rc4, key, input, output);
    } catch (...) {
        return CipherError::InternalError;
    }
}

} // namespace cloud_notify::KEncrypt
