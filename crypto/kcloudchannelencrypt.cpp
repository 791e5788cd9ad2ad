// SPDX-License-Identifier: Apache-2.0
#include "crypto/kcloudchannelencrypt.h"

#include "crypto/kaescbcencrypt.h"
#include "crypto/krc4encrypt.h"
#include "crypto/ktripledescbcencrypt.h"

#include "common/log.h"

namespace cloud_notify::KEncrypt {

KCloudChannelEncrypt::KCloudChannelEncrypt() = default;

KCloudChannelEncrypt::~KCloudChannelEncrypt() = default;

KCloudChannelEncrypt& KCloudChannelEncrypt::instance()
{
    // Built by the first call; the language makes only this construction thread-safe, not later
    // use of the object.
    static KCloudChannelEncrypt channelEncrypt;
    return channelEncrypt;
}

std::unique_ptr<ICloudChannelEncrypt> KCloudChannelEncrypt::createAlgorithm(int type)
{
    switch (type) {
    case AesCbc:
        return std::make_unique<KAesCbcEncrypt>();
    case Rc4:
        return std::make_unique<KRc4Encrypt>();
    case TripleDesCbc:
        return std::make_unique<KTripleDesCbcEncrypt>();
    default:
        return nullptr;
    }
}

CipherError KCloudChannelEncrypt::init(int type, const QByteArray& key, const QByteArray& iv)
{
    m_encrypt.reset();
    try {
        m_encrypt = createAlgorithm(type);
        if (m_encrypt) {
            m_key = key;
            m_iv = iv;
            return CipherError::None;
        }
    } catch (...) {
        m_encrypt.reset();
        return CipherError::InternalError;
    }
    CN_DEBUG(QStringLiteral("m_encrypt init failed.") % CN_ITEM(type));
    return CipherError::UnknownType;
}

CipherError KCloudChannelEncrypt::encrypt(const QByteArray& input, QByteArray& output)
{
    if (!m_encrypt) {
        CN_DEBUG(QStringLiteral("m_encrypt is nullptr."));
        return CipherError::NoAlgorithm;
    }
    return m_encrypt->encrypt(input, m_key, m_iv, output);
}

CipherError KCloudChannelEncrypt::decrypt(const QByteArray& input, QByteArray& output)
{
    if (!m_encrypt) {
        CN_DEBUG(QStringLiteral("m_encrypt is nullptr."));
        return CipherError::NoAlgorithm;
    }
    return m_encrypt->decrypt(input, m_key, m_iv, output);
}

} // namespace cloud_notify::KEncrypt
