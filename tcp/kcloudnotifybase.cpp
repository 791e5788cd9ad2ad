/*
 * Sets up the process-wide cipher, samples its results for data collection and counts its
 * failures. Initialisation hands its outcome to the derived channel through handleEncryptResult().
 * The failure counters live in the object and nothing here clears m_reloginTimes, so the steps
 * towards the unencrypted fallback add up across logins.
 */
#include "tcp/kcloudnotifybase.h"

#include "common/config.h"
#include "common/log.h"
#include "crypto/kcloudchannelencrypt.h"

namespace cloud_notify {

KCloudNotifyBase::KCloudNotifyBase(QObject* parent) : QObject(parent) {}

KCloudNotifyBase::~KCloudNotifyBase() = default;

bool KCloudNotifyBase::initCloudChannelEncrypt()
{
    const int code = KEncrypt::KCloudChannelEncrypt::instance().init(
        m_encryptType, m_encryptKey.toUtf8(), m_encryptIv.toUtf8());
    CN_DEBUG(CN_ITEM(m_encryptType) % QStringLiteral(", ") % CN_ITEM(code));
    EncryptErrorInfo info(code != 0 ? EncryptErrorInfo::InitFailed : EncryptErrorInfo::Success, 0,
                          code);
    // Runs on success too, and before the return, so the channel has handled the result by the
    // time the caller sees it.
    handleEncryptResult(info);
    return code == 0;
}

void KCloudNotifyBase::reportEncryptInfo(const EncryptErrorInfo& info)
{
    if (!enableReportEncryptInfo()) {
        return;
    }
    // Successes and failures have separate rates out of 1000; a rate of 0 sends nothing. The rate
    // used goes into the record as samplerate.
    const int ratio = info.errorcode == 0 ? encryptInfoOkRatio() : encryptInfoFailRatio();
    if (ratio == 0 || !hitChance(ratio, 1000)) {
        return;
    }
    QMap<QString, QString> fields;
    fields.insert(QStringLiteral("errortype"), QString::number(info.errortype));
    fields.insert(QStringLiteral("encrypttype"), QString::number(info.encrypttype));
    fields.insert(QStringLiteral("linktype"), info.linktype);
    fields.insert(QStringLiteral("userid"), info.userid);
    fields.insert(QStringLiteral("usertype"), info.usertype);
    fields.insert(QStringLiteral("samplerate"), QString::number(ratio));
    fields.insert(QStringLiteral("msgtype"), QString::number(info.msgtype));
    fields.insert(QStringLiteral("errorcode"), QString::number(info.errorcode));
    emit sigReportDcData(QStringLiteral("cloud_push_encrypt"), fields);
}

bool KCloudNotifyBase::doForEncryptFail()
{
    // With a report limit of 3 and a login limit of 2, failures 1 and 2 return true, failures 3
    // and 6 each ask for a login, and failure 9 sets the fallback.
    ++m_encryptFailTimes;
    if (m_encryptFailTimes < maxReportTimesForEncryptFail()) {
        return true;
    }
    CN_DEBUG(QStringLiteral("over maxreporttimes, current relogintimes:%1").arg(m_reloginTimes));
    m_encryptFailTimes = 0;
    if (m_reloginTimes < maxReloginTimesForEncryptFail()) {
        ++m_reloginTimes;
        return false;
    }
    CN_DEBUG(QStringLiteral("switch to unencrypt channel."));
    m_unencryptFallback = true;
    return false;
}

} // namespace cloud_notify
