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
    static KCloudChannelEncrypt channelEncrypt;
    return channelEncrypt;
}

int KCloudChannelEncrypt::init(int type, const QByteArray& key, const QByteArray& iv)
{
    m_encrypt.reset();
    try {
        switch (type) {
        case AesCbc:
            m_encrypt = std::make_shared<KAesCbcEncrypt>();
            break;
        case Rc4:
            m_encrypt = std::make_shared<KRc4Encrypt>();
            break;
        case TripleDesCbc:
            m_encrypt = std::make_shared<KTripleDesCbcEncrypt>();
            break;
        default:
            break;
        }
        if (m_encrypt) {
            m_key = key;
            m_iv = iv;
            return ICloudChannelEncrypt::Success;
        }
    } catch (...) {
        m_encrypt.reset();
        return ICloudChannelEncrypt::InternalError;
    }
    CN_DEBUG(QStringLiteral("m_encrypt init failed.") % CN_ITEM(type));
    return ICloudChannelEncrypt::UnknownType;
}

int KCloudChannelEncrypt::encrypt(const QByteArray& input, QByteArray& output)
{
    if (!m_encrypt) {
        CN_DEBUG(QStringLiteral("m_encrypt is nullptr."));
        return ICloudChannelEncrypt::NoAlgorithm;
    }
    return m_encrypt->encrypt(input, m_key, m_iv, output);
}

int KCloudChannelEncrypt::decrypt(const QByteArray& input, QByteArray& output)
{
    if (!m_encrypt) {
        CN_DEBUG(QStringLiteral("m_encrypt is nullptr."));
        return ICloudChannelEncrypt::NoAlgorithm;
    }
    return m_encrypt->decrypt(input, m_key, m_iv, output);
}

} // namespace cloud_notify::KEncrypt
