// SPDX-License-Identifier: Apache-2.0
#include "common/logcategories.h"

#include <QLoggingCategory>

// Like Q_LOGGING_CATEGORY, except that a category is never destroyed: lines
// may still be written during static teardown, after a function-local static
// category would be gone.
#define CN_DEFINE_LOG_CATEGORY(function, name)                                                     \
    const QLoggingCategory& function()                                                             \
    {                                                                                              \
        static const QLoggingCategory* const category = new QLoggingCategory(name);                \
        return *category;                                                                          \
    }

namespace cloud_notify::logcategory {

CN_DEFINE_LOG_CATEGORY(common, "vevavivodova.common")
CN_DEFINE_LOG_CATEGORY(protocol, "vevavivodova.protocol")
CN_DEFINE_LOG_CATEGORY(crypto, "vevavivodova.crypto")
CN_DEFINE_LOG_CATEGORY(report, "vevavivodova.report")
CN_DEFINE_LOG_CATEGORY(discovery, "vevavivodova.discovery")
CN_DEFINE_LOG_CATEGORY(channel, "vevavivodova.channel")
CN_DEFINE_LOG_CATEGORY(tcp, "vevavivodova.tcp")
CN_DEFINE_LOG_CATEGORY(udp, "vevavivodova.udp")
CN_DEFINE_LOG_CATEGORY(udpVerbose, "vevavivodova.udp.verbose")
CN_DEFINE_LOG_CATEGORY(manager, "vevavivodova.manager")

} // namespace cloud_notify::logcategory
