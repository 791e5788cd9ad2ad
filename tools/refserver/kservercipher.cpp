// SPDX-License-Identifier: Apache-2.0
#include "tools/refserver/kservercipher.h"

#include "crypto/kcloudchannelencrypt.h"

namespace cloud_notify::refserver {

using KEncrypt::ICloudChannelEncrypt;

// Binds one algorithm object, chosen by the spec's type, to the spec's key and IV, so that callers
// pass only the data. Without an algorithm both directions return the NoAlgorithm code and leave
// the output as it was.
KServerCipher::KServerCipher() = default;

KServerCipher::KServerCipher(const CipherSpec& spec)
    : m_spec(spec), m_impl(KEncrypt::KCloudChannelEncrypt::createAlgorithm(spec.type))
{
    // When no algorithm was created, the spec returns to its default, so that spec() doesn't
    // report parameters no cipher uses.
    if (!m_impl) {
        m_spec = CipherSpec();
    }
}

KServerCipher::~KServerCipher() = default;

int KServerCipher::encrypt(const QByteArray& input, QByteArray& output) const
{
    if (!m_impl) {
        return int(KEncrypt::CipherError::NoAlgorithm);
    }
    return int(m_impl->encrypt(input, m_spec.key, m_spec.iv, output));
}

int KServerCipher::decrypt(const QByteArray& input, QByteArray& output) const
{
    if (!m_impl) {
        return int(KEncrypt::CipherError::NoAlgorithm);
    }
    return int(m_impl->decrypt(input, m_spec.key, m_spec.iv, output));
}

} // namespace cloud_notify::refserver
