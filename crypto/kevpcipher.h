// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "crypto/ciphererror.h"

#include <QByteArray>

namespace cloud_notify::KEncrypt {

// The OpenSSL side of the channel ciphers, kept out of every other header.
//
// Cipher implementations are fetched once per process from a private OpenSSL
// library context that has the default and the legacy provider loaded (RC4
// lives in the legacy one), so the providers of the host process are never
// touched. Cipher contexts are kept per thread and cipher and reused; every
// message still starts from a fresh key schedule and the given IV.
//
// All operations take already validated key and IV material and return a
// CipherError. `output` is assigned only on success;
// it may be the same object as `input`.
class KEvpCipher
{
public:
    enum Algorithm
    {
        Aes128Cbc,
        Aes192Cbc,
        Aes256Cbc,
        TripleDesEde3Cbc,
        Rc4,
    };

    // Block ciphers. `key` has the cipher's key length and `iv` one block.
    // Encrypt appends p = block - (size mod block) bytes of value p before
    // encrypting. Decrypt needs a whole number of blocks; it then drops as many
    // trailing bytes as the last decrypted byte says, checking only that this
    // count is neither 0 nor the whole input or more.
    static CipherError encryptPadded(Algorithm algorithm, const QByteArray& key,
                                     const unsigned char* iv, const QByteArray& input,
                                     QByteArray& output);
    static CipherError decryptPadded(Algorithm algorithm, const QByteArray& key,
                                     const unsigned char* iv, const QByteArray& input,
                                     QByteArray& output);

    // Stream cipher (RC4): combines the input with the key stream of `key`
    // (any nonzero length) from its first byte.
    static CipherError applyStream(Algorithm algorithm, const QByteArray& key,
                                   const QByteArray& input, QByteArray& output);

    // Block size in bytes (1 for the stream cipher).
    static int blockSize(Algorithm algorithm);

    KEvpCipher() = delete;
};

} // namespace cloud_notify::KEncrypt
