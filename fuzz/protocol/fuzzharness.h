// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the protocol fuzz targets share: the one-time set-up, the input as a
// byte array and the check that stops a run at the first broken rule.
//
// The set-up points the settings stores at an empty temporary directory
// (nothing of the user's leaks in, runs are repeatable) and limits logging to
// errors. Targets whose bytes depend on the frame format run every input in
// both formats (kFormats).

#include "host/klumcloudsettings.h"
#include "protocol/frameformat.h"

#include <QByteArray>
#include <QSettings>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
        settings.sync();
        return true;
    }();
    (void)done;
}

constexpr protocol::FrameFormat kFormats[] = {protocol::FrameFormat::Plain,
                                              protocol::FrameFormat::Secure};

// The fuzzer's bytes, copied.
inline QByteArray inputBytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), int(size));
}

// Aborts the run (the fuzzer reports the input) when a rule does not hold.
inline void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace cloud_notify::fuzz
