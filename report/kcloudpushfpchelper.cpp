// SPDX-License-Identifier: Apache-2.0
#include "report/kcloudpushfpchelper.h"

#include "common/log.h"

#include "host/kfpccomb.h"
#include "host/kfpccombdata.h"

// Keeps one remote boolean switch current for the whole process. The first call builds the helper,
// reads the switch at once if its group is ready, and registers the watch in either case. A
// notification for the item leads back to loadFpcData(), which overwrites the flag only after each
// step down to the value has succeeded.
KCloudPushFpcHelper* KCloudPushFpcHelper::instance()
{
    static KCloudPushFpcHelper* const helper = [] {
        auto* created = new KCloudPushFpcHelper;
        if (KFpccomb* fpc = KFpccomb::getInstance()) {
            if (fpc->hasInitFinished(FpcGroup)) {
                created->loadFpcData();
            }
            // The leading 1 is the code Qt's SLOT() macro puts before a slot signature. The
            // compiler does not check this text, so it must be changed together with the slot's
            // name or parameter types.
            fpc->addWatch(FpcGroup, FpcItem, created,
                          QStringLiteral("1slot_fpcDataUpdate(qint64, qint64)"));
        }
        return created;
    }();
    return helper;
}

KCloudPushFpcHelper::KCloudPushFpcHelper() = default;

KCloudPushFpcHelper::~KCloudPushFpcHelper() = default;

void KCloudPushFpcHelper::slot_fpcDataUpdate(qint64 group, qint64 item)
{
    CN_DEBUG(CN_ITEM(group) % QStringLiteral(", ") % CN_ITEM(item));
    // Only the item is compared; the group is logged but not tested.
    if (item == FpcItem) {
        loadFpcData();
    }
}

void KCloudPushFpcHelper::loadFpcData()
{
    KFpccomb* fpc = KFpccomb::getInstance();
    if (!fpc) {
        CN_WARNING(QStringLiteral("fpc is null"));
        return;
    }
    const QSharedPointer<KFpccombData> data = fpc->getData(FpcGroup, FpcItem);
    if (!data) {
        CN_WARNING(QStringLiteral("cloudpush fpc data not found"));
        return;
    }
    if (data->childsData.isEmpty()) {
        CN_WARNING(QStringLiteral("cloudpush fpc nodes is empty"));
        return;
    }
    // Only the first node is read; further nodes have no influence.
    const QSharedPointer<KFpccombNode> node = data->childsData.first();
    if (!node) {
        CN_WARNING(QStringLiteral("cloudpush fpc node is null"));
        return;
    }
    if (node->valueMap.isEmpty()) {
        CN_WARNING(QStringLiteral("cloudpush fpc value is empty"));
        return;
    }
    const auto it = node->valueMap.constFind(QStringLiteral("support_cloudpush_domain_merge"));
    if (it == node->valueMap.constEnd()) {
        CN_WARNING(QStringLiteral("cloudpush fpc support_cloudpush_domain_merge is null"));
        return;
    }
    // Values of other types are converted by QVariant's rules: the number 0 gives false and the
    // number 1 gives true.
    m_supportDomainMerge = it.value().toBool();
    CN_INFO(QStringLiteral("fpc supportDomainMerge:%1").arg(m_supportDomainMerge ? 1 : 0));
}
