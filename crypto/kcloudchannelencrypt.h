// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "crypto/icloudchannelencrypt.h"

#include <QByteArray>

#include <memory>

namespace cloud_notify::KEncrypt {

// The process-wide channel cipher: the algorithm, key and IV that the login
// service delivered, applied to message bodies by both channels. Not locked;
// used from the event-loop thread.
//
// Every operation returns a CipherError; on one other than None the output
// argument is left as it was.
class KCloudChannelEncrypt
{
public:
    // Values of "AlgorithmType".
    enum AlgorithmType : int
    {
        AesCbc = 1,
        Rc4 = 2,
        TripleDesCbc = 3,
    };

    static KCloudChannelEncrypt& instance();

    // A fresh algorithm object for an "AlgorithmType", or null for any other
    // value. Throws only what allocation throws.
    static std::unique_ptr<ICloudChannelEncrypt> createAlgorithm(int type);

    // Selects the algorithm for `type` with this key and IV, replacing the
    // earlier selection at once. Returns None, or UnknownType for a type other
    // than 1, 2 or 3, after which encrypt and decrypt return NoAlgorithm.
    // Key and IV lengths are checked by the first encrypt or decrypt.
    CipherError init(int type, const QByteArray& key, const QByteArray& iv);

    // NoAlgorithm before a successful init; otherwise the algorithm's result.
    // `output` may be the same object as `input`.
    CipherError encrypt(const QByteArray& input, QByteArray& output);
    CipherError decrypt(const QByteArray& input, QByteArray& output);

    KCloudChannelEncrypt(const KCloudChannelEncrypt&) = delete;
    KCloudChannelEncrypt& operator=(const KCloudChannelEncrypt&) = delete;

private:
    KCloudChannelEncrypt();
    ~KCloudChannelEncrypt();

    std::shared_ptr<ICloudChannelEncrypt> m_encrypt;
    QByteArray m_key;
    QByteArray m_iv;
};

} // namespace cloud_notify::KEncrypt
