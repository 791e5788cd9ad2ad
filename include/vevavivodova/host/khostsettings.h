// SPDX-License-Identifier: Apache-2.0
#pragma once

/**
 * @file
 * @brief KHostSettings: settings a host sets in code, read above the INI stores.
 */

#include "host/hostglobal.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

/**
 * @brief Settings a host sets in code, laid over the settings stores.
 *
 * Every read of KLUMCloudSettings and KCommonSettings (`value()` and
 * `contains()`, inside a group or with a full path), and the library's reads of
 * the product and device stores, first ask this layer: a key the layer holds
 * answers the layer's value, any other key the file beneath (which stays the
 * default). The layer only overrides reads: whatever
 * the library or the host writes with `setValue()` on a store still goes into
 * that store's file, and a key the layer holds keeps answering the layer's
 * value after such a write.
 *
 * Keys are paths as the stores take them ("vevavivodova/key_/udpBiz",
 * "usercenter/velalog/nvo_log_level", "domain/urls/nvopush-login"); backslashes
 * count as slashes, and leading, trailing and doubled slashes are ignored.
 * Values are taken as given; the library converts them as it converts a stored
 * text (a bool, an int or its text serve alike). docs/configuration.md lists
 * the keys a host commonly sets.
 *
 * The layer is process-wide and every function is thread-safe. Many values are
 * read once per process (the log level, channel security, the TCP login
 * service switch, the retry intervals...), at the first log line or the first
 * login: fill the layer before the push library is loaded and before `login`.
 * Values read at each login or channel creation ("udpBiz", the server list)
 * may change between a `logout` and the next `login`.
 *
 * @code
 * QApplication app(argc, argv);
 * KHostServices services;
 * KHostSettings::setLoginUrl(QUrl("https://push.example.com/api/v1/connectors"));
 * KHostSettings::setChannelSecurity(true);
 * KHostSettings::setLogLevel(KHostSettings::LogInfo);
 * KCloudNotifyLoader loader;
 * loader.load();
 * @endcode
 */
class VVHOST_EXPORT KHostSettings
{
public:
    /// The settings store a key belongs to.
    enum Store
    {
        CloudStore, ///< KLUMCloudSettings ("Marlowen/LUMCloudSettings.ini"): the library's settings
        CommonStore,  ///< KCommonSettings ("Marlowen/Common.ini"): product values, feature
                      ///< switches (group "featsw"), the domain manager (group "domain")
        ProductStore, ///< the product's own store ("Marlowen/Dozozu.conf", user and
                      ///< machine-wide): the data folder ("6.0/Common/SpecifyAppDataPath")
                      ///< and the machine-wide product values ("6.0/Common/Version",
                      ///< "6.0/Common/DistSrc")
        DeviceStore,  ///< the suite's device store ("roamingdevice.conf"): the device id
                      ///< ("deviceid"); one held here is used and never written
    };

    /// The library's log levels, as setLogLevel() takes them.
    enum LogLevel
    {
        LogError = 0,   ///< errors only
        LogWarning = 4, ///< warnings and errors
        LogInfo = 5,    ///< info lines too (the default)
        LogDebug = 8,   ///< everything
    };

    /// Holds `value` for `key` of `store`; later reads of the key answer it.
    /// An invalid QVariant removes the key, as remove() does.
    static void setValue(Store store, const QString& key, const QVariant& value);
    /// The value the library reads for `key` of `store`: the layer's value when
    /// the layer holds the key, else the store's value, else `defaultValue`.
    static QVariant value(Store store, const QString& key,
                          const QVariant& defaultValue = QVariant());
    /// Whether the layer holds `key` of `store` (the store's file is not asked).
    static bool contains(Store store, const QString& key);
    /// The layer's value of `key` of `store`; an invalid QVariant when it holds none.
    static QVariant heldValue(Store store, const QString& key);
    /// The keys the layer holds for `store`, normalised and sorted.
    static QStringList keys(Store store);
    /// Drops `key` of `store` from the layer: reads of it go to the store again.
    static void remove(Store store, const QString& key);
    /// Drops every key of every store from the layer and forgets the log file
    /// (the logger keeps the output it was given).
    static void clear();

    /// The push servers the TCP channel connects to, each "host:port" (the cloud
    /// key "vevavivodova/key_/CldntfyServerList", joined by "|"). Unless a
    /// login URL is set, also switches the TCP login service off
    /// ("vevavivodova/enableTcpLoginService" false), so that the TCP channel
    /// connects to these servers directly. An empty list removes both keys.
    static void setPushServers(const QStringList& servers);
    /// The login service both channels ask for push servers, the token and the
    /// cipher parameters: its whole URL ("https://host:port/api/v1/connectors",
    /// or only "https://host:port", to which the path "/api/v1/connectors" is
    /// added). Sets the domain manager's login keys ("domain/urls/nvopush-login-tcp",
    /// "nvopush-login", "logintcp", "logintcpnv", "login-psvr" of the common store)
    /// to its base, the cloud key "vevavivodova/key_/loginServiceUrlHttps" to the
    /// whole URL, and "vevavivodova/enableTcpLoginService" true. An empty URL
    /// removes these keys.
    static void setLoginUrl(const QUrl& url);
    /// Channel security ("vevavivodova/enableCloudChannelSecurity"): when on, the
    /// secure frame header, encrypted bodies and an https login service; when
    /// off, the plain format. Read once, when the first channel is made.
    static void setChannelSecurity(bool enabled);
    /// Whether the manager may choose the UDP channel ("vevavivodova/key_/udpBiz");
    /// the signed-in account must allow it as well (user type 10, or the account's
    /// privileges when the feature switch "EnablePrivilegeID" is on). Read at each
    /// channel creation.
    static void setUdpPreferred(bool preferred);
    /// The library's log threshold ("usercenter/velalog/nvo_log_level"): one of
    /// LogLevel. Read once, at the library's first log line.
    static void setLogLevel(int level);
    /// The host logger's file (KxLoggerLite::setOutput() with this path, nothing
    /// on standard error), from now on; an empty path puts the default output
    /// back (KxLoggerLite::setDefaultOutput()).
    static void setLogFile(const QString& filePath);
    /// The file given to setLogFile(); empty when none.
    static QString logFile();

    /// `key` as the layer holds it: backslashes as slashes, no leading,
    /// trailing or doubled slashes.
    static QString normalizedKey(const QString& key);

    KHostSettings() = delete;
};
