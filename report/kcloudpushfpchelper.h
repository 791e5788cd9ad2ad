// SPDX-License-Identifier: Apache-2.0
#pragma once

// The remote switch "support_cloudpush_domain_merge" (remote configuration
// group 60, item 64708): whether the login service asks the merged-domain
// endpoint. Kept current through a watch on the remote configuration.

#include <QObject>
#include <QtGlobal>

class KCloudPushFpcHelper : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 FpcGroup = 60;
    static constexpr qint64 FpcItem = 64708;

    // The process-wide helper, created on first use and kept until the process
    // ends. On creation it loads the remote value when the group is ready and
    // watches the item for changes.
    static KCloudPushFpcHelper* instance();
    ~KCloudPushFpcHelper() override;

    // True until remote data says otherwise.
    bool supportDomainMerge() const { return m_supportDomainMerge; }
    // Reads the flag from the remote configuration; on any failure the flag
    // keeps its value.
    void loadFpcData();

public slots:
    void slot_fpcDataUpdate(qint64 group, qint64 item);

private:
    KCloudPushFpcHelper();

    bool m_supportDomainMerge = true;
};
