#include "tools/refserver/kservercipher.h"

#include "crypto/kaescbcencrypt.h"
#include "crypto/krc4encrypt.h"
#include "crypto/ktripledescbcencrypt.h"

namespace cloud_notify::refserver {

using KEncrypt::ICloudChannelEncrypt;

KServerCipher::KServerCipher() = default;

KServerCipher::KServerCipher(const CipherSpec& spec) : m_spec(spec)
{
    switch (spec.type) {
    case 1:
        m_impl = std::make_shared<KEncrypt::KAesCbcEncrypt>();
        break;
    case 2:
        m_impl = std::make_shared<KEncrypt::KRc4Encrypt>();
        break;
    case 3:
        m_impl = std::make_shared<KEncrypt::KTripleDesCbcEncrypt>();
        break;
    default:
        m_spec = CipherSpec();
        break;
    }
}

KServerCipher::~KServerCipher() = default;

int KServerCipher::encrypt(const QByteArray& input, QByteArray& output) const
{
    if (!m_impl) {
        return ICloudChannelEncrypt::NoAlgorithm;
    }
    return m_impl->encrypt(input, m_spec.key, m_spec.iv, output);
}

int KServerCipher::decrypt(const QByteArray& input, QByteArray& output) const
{
    if (!m_impl) {
        return ICloudChannelEncrypt::NoAlgorithm;
    }
    return m_impl->decrypt(input, m_spec.key, m_spec.iv, output);
}

} // namespace cloud_notify::refserver
