#pragma once

// One-time set-up shared by the protocol fuzz targets: the settings stores
// point at an empty temporary directory (nothing of the user's leaks in, runs
// are repeatable), logging is limited to errors, and the channel-security
// switch comes from CLOUDNOTIFY_FUZZ_CHANNEL_SECURITY ("0" for the plain
// header variant; on otherwise).

#include "host/klumcloudsettings.h"

#include <QSettings>
#include <QTemporaryDir>

namespace cloud_notify::fuzz {

inline void setUpOnce()
{
    static const bool done = [] {
        static QTemporaryDir dir;
        for (QSettings::Format format : {QSettings::IniFormat, QSettings::NativeFormat}) {
            QSettings::setPath(format, QSettings::UserScope, dir.path());
            QSettings::setPath(format, QSettings::SystemScope, dir.path());
        }
        KLUMCloudSettings settings;
        settings.setValue(QStringLiteral("usercenter/velalog/nvo_log_level"), 0);
        settings.setValue(QStringLiteral("vevavivodova/enableCloudChannelSecurity"),
                          qgetenv("CLOUDNOTIFY_FUZZ_CHANNEL_SECURITY") != "0");
        settings.sync();
        return true;
    }();
    (void)done;
}

} // namespace cloud_notify::fuzz
