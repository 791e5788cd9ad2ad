// SPDX-License-Identifier: Apache-2.0
// Bodies of the authentication requests. Both structs carry the same fields
// under the same ids, so equal values encode to equal bytes.

namespace cpp cloudnotify.apps.notifyapp.msg.protocol.msgdata

struct Auth {
    1: string sid,
    2: string deviceid,
    3: string appid,
    4: string clientType,
    5: string clientChannel,
    6: string clientVersion,
    7: string authToken,
    8: map<string, string> extend,
    9: string accountDeviceId,
    10: string accountDeviceName,
    11: string roamingDeviceId,
}

struct UdpAuth {
    1: string sid,
    2: string deviceid,
    3: string appid,
    4: string clientType,
    5: string clientChannel,
    6: string clientVersion,
    7: string authToken,
    8: map<string, string> extend,
    9: string accountDeviceId,
    10: string accountDeviceName,
    11: string roamingDeviceId,
}
