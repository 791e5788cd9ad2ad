// SPDX-License-Identifier: Apache-2.0
#include "host/featsw.h"

#include "isolatedenvironment.h"
#include "testmain.h"

#include "host/kcommonsettings.h"

#include <QtTest>

#include <memory>

using cloud_notify::test::IsolatedEnvironment;

class tst_Featsw : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void fromSettings_data();
    void fromSettings();
    void resolver();

private:
    std::unique_ptr<IsolatedEnvironment> m_environment;
};

void tst_Featsw::init()
{
    m_environment = std::make_unique<IsolatedEnvironment>();
}

void tst_Featsw::cleanup()
{
    // Runs even after a failed check, so the lambda from resolver(), which refers to a local list,
    // cannot stay installed once that list is gone.
    featsw::setResolver(nullptr);
    m_environment.reset();
}

void tst_Featsw::fromSettings_data()
{
    QTest::addColumn<QVariant>("stored"); // invalid: absent
    QTest::addColumn<bool>("expected");
    QTest::newRow("absent") << QVariant() << false;
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("text true") << QVariant(QStringLiteral("true")) << true;
    QTest::newRow("1") << QVariant(1) << true;
    QTest::newRow("false") << QVariant(false) << false;
    QTest::newRow("0") << QVariant(QStringLiteral("0")) << false;
}

void tst_Featsw::fromSettings()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, expected);
    if (stored.isValid()) {
        KCommonSettings().setValue(QStringLiteral("featsw/EnablePrivilegeID"), stored);
    }
    QCOMPARE(featsw::support("EnablePrivilegeID"), expected);
    // Other switches and the top level are not that switch.
    QVERIFY(!featsw::support("IntranetVersion"));
    // Written without the featsw/ prefix, so the lookup that follows must still answer false.
    KCommonSettings().setValue(QStringLiteral("CloudChannelSecurity"), true);
    QVERIFY(!featsw::support("CloudChannelSecurity"));
    QVERIFY(!featsw::support(""));
    QVERIFY(!featsw::support(nullptr));
}

void tst_Featsw::resolver()
{
    KCommonSettings().setValue(QStringLiteral("featsw/I18nVersion"), true);
    QByteArrayList asked;
    featsw::setResolver([&asked](const char* name) {
        asked.append(name);
        return qstrcmp(name, "CloudPushSupportDomainMerge") == 0;
    });
    QVERIFY(featsw::support("CloudPushSupportDomainMerge"));
    // The stored value is true, yet the answer is false: while a resolver is set it decides alone,
    // with no fallback to the settings.
    QVERIFY(!featsw::support("I18nVersion"));
    QCOMPARE(asked, (QByteArrayList{"CloudPushSupportDomainMerge", "I18nVersion"}));
    // Empty names never reach the resolver.
    QVERIFY(!featsw::support(""));
    QCOMPARE(asked.size(), 2);

    featsw::setResolver(nullptr);
    QVERIFY(featsw::support("I18nVersion"));
    QVERIFY(!featsw::support("CloudPushSupportDomainMerge"));
}

CLOUDNOTIFY_TEST_MAIN(tst_Featsw)
#include "tst_featsw.moc"
