// SPDX-License-Identifier: Apache-2.0
#include "host/kplugininfocollector.h"

#include "testmain.h"

#include <QtTest>

class tst_KPluginInfoCollector : public QObject
{
    Q_OBJECT
private slots:
    void recordsEachModuleOnce();
};

void tst_KPluginInfoCollector::recordsEachModuleOnce()
{
    // The list is shared by the whole process, so this holds only while no earlier test function
    // here records a module.
    QVERIFY(KPluginInfoCollector::collectedModules().isEmpty());
    QVERIFY(KPluginInfoCollector::collectRunInfoByModuleName(QStringLiteral("vevavivodova")));
    QVERIFY(KPluginInfoCollector::collectRunInfoByModuleName(QStringLiteral("other")));
    // A repeated name answers true yet adds nothing, while the empty name below answers false.
    QVERIFY(KPluginInfoCollector::collectRunInfoByModuleName(QStringLiteral("vevavivodova")));
    QVERIFY(!KPluginInfoCollector::collectRunInfoByModuleName(QString()));
    QCOMPARE(KPluginInfoCollector::collectedModules(),
             (QStringList{QStringLiteral("vevavivodova"), QStringLiteral("other")}));
}

CLOUDNOTIFY_TEST_MAIN(tst_KPluginInfoCollector)
#include "tst_kplugininfocollector.moc"
