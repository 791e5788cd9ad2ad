-- SPDX-License-Identifier: Apache-2.0
-- Wireshark dissector for the vevavivodova push protocol.
--
-- Decodes the TCP frames (plain and secure header), the UDP datagrams with
-- their link packets (session init, heartbeat, detections, close) and
-- business packets, the Thrift compact bodies (EventPayload, Auth, UdpAuth,
-- ClientLinkUp, ServerLinkDown) field by field, and encrypted bodies when the
-- channel cipher is given in the preferences (AES-CBC, RC4, triple-DES CBC;
-- the ciphers are written in Lua, so no Wireshark build option is needed).
--
-- Load it with   tshark -X lua_script:vevavivodova.lua ...   or copy it into
-- a Lua plug-in folder (Help > About > Folders). Traffic is found by its
-- magic on any port (heuristics), or on the ports set in the preferences.

local bit = bit32

local vv = Proto("vevavivodova", "vevavivodova push protocol")

-- Header constants ---------------------------------------------------------

local MAGIC = 0x4B837900
local TCP_PLAIN_VERSION, TCP_SECURE_VERSION = 1, 3
local TCP_PLAIN_HEADER, TCP_SECURE_HEADER = 24, 25
local UDP_PLAIN_VERSION, UDP_SECURE_VERSION = 2, 6
local UDP_PLAIN_HEADER, UDP_SECURE_HEADER = 33, 34

local TYPE_AUTH_PLAIN = 1
local TYPE_AUTH_SECURE = 7173
local TYPE_ACK = 7168
local TYPE_HEARTBEAT = 7171
local TYPE_HEARTBEAT_RSP = 7172
local TYPE_ACKONLY = 8193
local TYPE_UDP_LINK = 15360
local LINK_RANGE_FIRST, LINK_RANGE_LAST = 15360, 16384

local type_names = {
    [TYPE_AUTH_PLAIN] = "MSGTYPE_SYS_AUTH (plain)",
    [TYPE_AUTH_SECURE] = "MSGTYPE_SYS_AUTH (secure)",
    [TYPE_ACK] = "MSGTYPE_SYS_ACK",
    [TYPE_HEARTBEAT] = "MSGTYPE_SYS_HEARTBEAT",
    [TYPE_HEARTBEAT_RSP] = "MSGTYPE_SYS_HEARTBEAT_RSP",
    [TYPE_ACKONLY] = "MSGTYPE_SYS_ACKONLY",
    [TYPE_UDP_LINK] = "MSGTYPE_UDP_LINK",
}

local version_names = {
    [TCP_PLAIN_VERSION] = "TCP, plain header",
    [TCP_SECURE_VERSION] = "TCP, secure header",
    [UDP_PLAIN_VERSION] = "UDP, plain header",
    [UDP_SECURE_VERSION] = "UDP, secure header",
}

local link_type_names = {
    [1] = "init session request",
    [2] = "init session response",
    [3] = "heartbeat",
    [4] = "up detection",
    [5] = "up detection response",
    [8] = "close request",
    [33] = "down offline detection",
    [34] = "down offline detection response",
    [37] = "down close session",
    [38] = "down data detection",
    [39] = "down data detection response",
    [40] = "down alive detection",
    [41] = "down alive detection response",
}
-- Link packets the server sends (ServerLinkDown); the others are ClientLinkUp.
local link_from_server = { [2] = true, [5] = true, [33] = true, [37] = true, [38] = true, [40] = true }

local restart_names = { [1] = "exponential", [2] = "fixed", [3] = "Fibonacci" }

local cipher_names = { [0] = "none", [1] = "AES-CBC", [2] = "RC4", [3] = "triple-DES CBC" }

-- Fields -------------------------------------------------------------------

local F = {
    magic = ProtoField.uint32("vevavivodova.magic", "Magic", base.HEX),
    version = ProtoField.uint16("vevavivodova.version", "Version", base.DEC, version_names),
    header_len = ProtoField.uint16("vevavivodova.header_len", "Header length", base.DEC),
    body_len = ProtoField.uint32("vevavivodova.body_len", "Body length", base.DEC),
    type = ProtoField.uint32("vevavivodova.type", "Message type", base.DEC),
    type_name = ProtoField.string("vevavivodova.type_name", "Message type name"),
    msg_id = ProtoField.uint64("vevavivodova.msg_id", "Message id", base.DEC),
    security_flag = ProtoField.uint8("vevavivodova.security_flag", "Security flag", base.DEC),
    session_id = ProtoField.uint64("vevavivodova.session_id", "Session id", base.DEC),
    reserved = ProtoField.uint8("vevavivodova.reserved", "Reserved", base.DEC),
    extra_header = ProtoField.bytes("vevavivodova.extra_header", "Extra header bytes"),
    kind = ProtoField.string("vevavivodova.kind", "Kind"),
    direction = ProtoField.string("vevavivodova.direction", "Direction"),
    body = ProtoField.bytes("vevavivodova.body", "Body"),
    body_text = ProtoField.string("vevavivodova.body_text", "Body text"),
    answer = ProtoField.string("vevavivodova.answer", "Answer text"),
    encrypted = ProtoField.bytes("vevavivodova.encrypted", "Encrypted body"),
    cipher = ProtoField.uint8("vevavivodova.cipher", "Cipher", base.DEC, cipher_names),
    decrypted = ProtoField.bytes("vevavivodova.decrypted", "Decrypted body"),
    trailing = ProtoField.bytes("vevavivodova.trailing", "Bytes after the struct"),
    garbage = ProtoField.bytes("vevavivodova.garbage", "Unreadable bytes"),

    -- EventPayload
    payload = ProtoField.none("vevavivodova.payload", "EventPayload"),
    header = ProtoField.none("vevavivodova.payload.header", "header"),
    header_key = ProtoField.string("vevavivodova.payload.header.key", "Key"),
    header_value = ProtoField.string("vevavivodova.payload.header.value", "Value"),
    event_data = ProtoField.bytes("vevavivodova.payload.event_data", "event_data"),
    event_text = ProtoField.string("vevavivodova.payload.event_text", "event_data as text"),

    -- Auth and UdpAuth
    auth = ProtoField.none("vevavivodova.auth", "Auth"),
    auth_sid = ProtoField.string("vevavivodova.auth.sid", "sid"),
    auth_deviceid = ProtoField.string("vevavivodova.auth.deviceid", "deviceid"),
    auth_appid = ProtoField.string("vevavivodova.auth.appid", "appid"),
    auth_client_type = ProtoField.string("vevavivodova.auth.clientType", "clientType"),
    auth_client_channel = ProtoField.string("vevavivodova.auth.clientChannel", "clientChannel"),
    auth_client_version = ProtoField.string("vevavivodova.auth.clientVersion", "clientVersion"),
    auth_token = ProtoField.string("vevavivodova.auth.authToken", "authToken"),
    auth_extend = ProtoField.none("vevavivodova.auth.extend", "extend"),
    auth_extend_key = ProtoField.string("vevavivodova.auth.extend.key", "Key"),
    auth_extend_value = ProtoField.string("vevavivodova.auth.extend.value", "Value"),
    auth_account_device_id = ProtoField.string("vevavivodova.auth.accountDeviceId", "accountDeviceId"),
    auth_account_device_name = ProtoField.string("vevavivodova.auth.accountDeviceName",
        "accountDeviceName"),
    auth_roaming_device_id = ProtoField.string("vevavivodova.auth.roamingDeviceId", "roamingDeviceId"),

    -- ClientLinkUp and ServerLinkDown
    link = ProtoField.none("vevavivodova.link", "Link packet"),
    link_version = ProtoField.string("vevavivodova.link.version", "version"),
    link_sid = ProtoField.string("vevavivodova.link.sid", "sid"),
    link_device_id = ProtoField.string("vevavivodova.link.deviceID", "deviceID"),
    link_type = ProtoField.int64("vevavivodova.link.type", "type"),
    link_type_name = ProtoField.string("vevavivodova.link.type_name", "Link packet"),
    link_client_type = ProtoField.string("vevavivodova.link.clientType", "clientType"),
    link_client_channel = ProtoField.string("vevavivodova.link.clientChannel", "clientChannel"),
    link_client_version = ProtoField.string("vevavivodova.link.clientVersion", "clientVersion"),
    link_data = ProtoField.string("vevavivodova.link.data", "data"),
    link_heartbeat = ProtoField.int64("vevavivodova.link.clientHeartbeatInterval",
        "clientHeartbeatInterval (s)"),
    link_detect_distance = ProtoField.int64("vevavivodova.link.clientDetectDistance",
        "clientDetectDistance"),
    link_detect_try = ProtoField.int64("vevavivodova.link.clientDetectTryNum", "clientDetectTryNum"),
    link_restart_strategy = ProtoField.int64("vevavivodova.link.restartStrategy", "restartStrategy"),
    link_restart_factor = ProtoField.int64("vevavivodova.link.restartFactor", "restartFactor (s)"),

    -- Any Thrift field without a name here
    thrift_field = ProtoField.none("vevavivodova.thrift.field", "Thrift field"),
    thrift_id = ProtoField.int16("vevavivodova.thrift.id", "Field id"),
    thrift_type = ProtoField.uint8("vevavivodova.thrift.type", "Wire type"),
}

local field_list = {}
for _, f in pairs(F) do
    field_list[#field_list + 1] = f
end
vv.fields = field_list

local E = {
    bad_magic = ProtoExpert.new("vevavivodova.bad_magic", "Bad magic", expert.group.MALFORMED,
        expert.severity.ERROR),
    bad_version = ProtoExpert.new("vevavivodova.bad_version", "Unknown header version",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_header_len = ProtoExpert.new("vevavivodova.bad_header_len", "Impossible header length",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_body_len = ProtoExpert.new("vevavivodova.bad_body_len", "Impossible body length",
        expert.group.MALFORMED, expert.severity.ERROR),
    short_datagram = ProtoExpert.new("vevavivodova.short_datagram",
        "Datagram shorter than its header", expert.group.MALFORMED, expert.severity.ERROR),
    length_mismatch = ProtoExpert.new("vevavivodova.length_mismatch",
        "Header and body lengths differ from the datagram size", expert.group.MALFORMED,
        expert.severity.ERROR),
    bad_thrift = ProtoExpert.new("vevavivodova.bad_thrift", "Body is not a valid Thrift struct",
        expert.group.MALFORMED, expert.severity.ERROR),
    missing_field = ProtoExpert.new("vevavivodova.missing_field", "Required field missing",
        expert.group.MALFORMED, expert.severity.ERROR),
    encrypted = ProtoExpert.new("vevavivodova.encrypted_body",
        "Encrypted body (set the cipher, key and IV preferences to decrypt)",
        expert.group.UNDECODED, expert.severity.NOTE),
    decrypt_failed = ProtoExpert.new("vevavivodova.decrypt_failed", "Body did not decrypt",
        expert.group.DECRYPTION, expert.severity.WARN),
    body_version = ProtoExpert.new("vevavivodova.body_version",
        "Link body version differs from v0.0.1_10", expert.group.PROTOCOL, expert.severity.WARN),
    unexpected_body = ProtoExpert.new("vevavivodova.unexpected_body",
        "Body where none is expected", expert.group.PROTOCOL, expert.severity.WARN),
}
vv.experts = { E.bad_magic, E.bad_version, E.bad_header_len, E.bad_body_len, E.short_datagram,
    E.length_mismatch, E.bad_thrift, E.missing_field, E.encrypted, E.decrypt_failed,
    E.body_version, E.unexpected_body }

-- Preferences --------------------------------------------------------------

local cipher_enum = { { 1, "None", 0 }, { 2, "AES-CBC", 1 }, { 3, "RC4", 2 }, { 4, "Triple-DES CBC", 3 } }
local encryption_enum = {
    { 1, "Auto: secure-header bodies that are no Thrift struct", 0 },
    { 2, "Never", 1 },
    { 3, "Every body that may be encrypted", 2 },
}

vv.prefs.tcp_port = Pref.uint("TCP port", 0, "TCP port of the push server (0: heuristics only)")
vv.prefs.udp_port = Pref.uint("UDP port", 0, "UDP port of the push server (0: heuristics only)")
vv.prefs.heuristics = Pref.bool("Find traffic by its magic", true,
    "Decode TCP streams and UDP datagrams on any port that start with the protocol's magic")
vv.prefs.max_body = Pref.uint("Largest plausible body", 16 * 1024 * 1024,
    "Body lengths above this many bytes are reported as impossible and end the stream's dissection")
vv.prefs.encryption = Pref.enum("Encrypted bodies", 0, "Which bodies are taken as encrypted",
    encryption_enum, false)
vv.prefs.cipher = Pref.enum("Cipher", 0, "The channel cipher (\"AlgorithmType\" of the login answer)",
    cipher_enum, false)
vv.prefs.key = Pref.string("Key", "",
    "The channel key as the login answer gives it (\"Key\" text), or hex:<hex digits>")
vv.prefs.iv = Pref.string("IV", "",
    "The channel IV as the login answer gives it (\"Iv\" text), or hex:<hex digits>")

-- Ciphers ------------------------------------------------------------------
-- Each takes and returns byte strings. decrypt returns the plaintext, or nil
-- and a code: 3 unusable key or IV, 5 empty input, 7 bad padding, 8 input not
-- a whole number of blocks.

local band, bor, bxor, lshift, rshift = bit.band, bit.bor, bit.bxor, bit.lshift, bit.rshift
local sbyte, schar, concat = string.byte, string.char, table.concat

local function bytes_of(s)
    local t = {}
    for i = 1, #s do
        t[i] = sbyte(s, i)
    end
    return t
end

local function string_of(t, first, last)
    local parts = {}
    for i = first or 1, last or #t, 4096 do
        parts[#parts + 1] = schar(table.unpack(t, i, math.min(i + 4095, last or #t)))
    end
    return concat(parts)
end

local function rc4(key, input)
    if #key == 0 then
        return nil, 3
    end
    if #input == 0 then
        return nil, 5
    end
    local s = {}
    for i = 0, 255 do
        s[i] = i
    end
    local j = 0
    for i = 0, 255 do
        j = (j + s[i] + sbyte(key, i % #key + 1)) % 256
        s[i], s[j] = s[j], s[i]
    end
    local out = {}
    local i = 0
    j = 0
    for n = 1, #input do
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out[n] = bxor(sbyte(input, n), s[(s[i] + s[j]) % 256])
    end
    return string_of(out)
end

-- The last byte p gives the padding; as the library does, only that byte is
-- looked at, and p of 0 or p not below the input length is refused.
local function unpad(t)
    local p = t[#t]
    if p == 0 or p >= #t then
        return nil, 7
    end
    return string_of(t, 1, #t - p)
end

-- AES: tables made at load time from the field arithmetic of GF(2^8).
local aes_exp, aes_log, aes_sbox, aes_inv = {}, {}, {}, {}
do
    local x = 1
    for i = 0, 254 do
        aes_exp[i] = x
        aes_log[x] = i
        -- multiply by the generator 3
        local x2 = lshift(x, 1)
        if x2 >= 256 then
            x2 = bxor(x2, 0x11B)
        end
        x = bxor(x, x2)
    end
    for i = 0, 255 do
        local inv = i == 0 and 0 or aes_exp[(255 - aes_log[i]) % 255]
        local s = inv
        for _ = 1, 4 do
            inv = band(bor(lshift(inv, 1), rshift(inv, 7)), 0xFF)
            s = bxor(s, inv)
        end
        s = bxor(s, 0x63)
        aes_sbox[i] = s
        aes_inv[s] = i
    end
end

local function gmul(a, b)
    if a == 0 or b == 0 then
        return 0
    end
    return aes_exp[(aes_log[a] + aes_log[b]) % 255]
end

local function aes_expand(key)
    local nk = #key / 4
    local nr = nk + 6
    local w = bytes_of(key) -- w[1..4*4*(nr+1)]
    local rcon = 1
    for i = nk, 4 * (nr + 1) - 1 do
        local t = { w[4 * i - 3], w[4 * i - 2], w[4 * i - 1], w[4 * i] }
        if i % nk == 0 then
            t = { bxor(aes_sbox[t[2]], rcon), aes_sbox[t[3]], aes_sbox[t[4]], aes_sbox[t[1]] }
            rcon = gmul(rcon, 2)
        elseif nk > 6 and i % nk == 4 then
            t = { aes_sbox[t[1]], aes_sbox[t[2]], aes_sbox[t[3]], aes_sbox[t[4]] }
        end
        for k = 1, 4 do
            w[4 * i + k] = bxor(w[4 * (i - nk) + k], t[k])
        end
    end
    return w, nr
end

local function aes_decrypt_block(w, nr, s)
    -- s: 16 state bytes (column-major, as in the input), changed in place
    local function add_round_key(round)
        local base_index = 16 * round
        for k = 1, 16 do
            s[k] = bxor(s[k], w[base_index + k])
        end
    end
    local function inv_shift_sub()
        local t = {}
        for c = 0, 3 do
            for r = 0, 3 do
                -- row r shifted right by r: new (r, c) takes old (r, c - r)
                t[4 * c + r + 1] = aes_inv[s[4 * ((c - r) % 4) + r + 1]]
            end
        end
        for k = 1, 16 do
            s[k] = t[k]
        end
    end
    local function inv_mix()
        for c = 0, 3 do
            local a0, a1, a2, a3 = s[4 * c + 1], s[4 * c + 2], s[4 * c + 3], s[4 * c + 4]
            s[4 * c + 1] = bxor(gmul(a0, 14), gmul(a1, 11), gmul(a2, 13), gmul(a3, 9))
            s[4 * c + 2] = bxor(gmul(a0, 9), gmul(a1, 14), gmul(a2, 11), gmul(a3, 13))
            s[4 * c + 3] = bxor(gmul(a0, 13), gmul(a1, 9), gmul(a2, 14), gmul(a3, 11))
            s[4 * c + 4] = bxor(gmul(a0, 11), gmul(a1, 13), gmul(a2, 9), gmul(a3, 14))
        end
    end
    add_round_key(nr)
    for round = nr - 1, 1, -1 do
        inv_shift_sub()
        add_round_key(round)
        inv_mix()
    end
    inv_shift_sub()
    add_round_key(0)
end

local function aes_cbc_decrypt(key, iv, input)
    if #key == 0 or #iv == 0 or #iv > 16 then
        return nil, 3
    end
    if #key ~= 16 and #key ~= 24 and #key ~= 32 then
        return nil, 4
    end
    if #input == 0 then
        return nil, 5
    end
    if #input % 16 ~= 0 then
        return nil, 8
    end
    local w, nr = aes_expand(key)
    local prev = bytes_of(iv .. string.rep("\0", 16 - #iv))
    local out = {}
    for offset = 0, #input - 16, 16 do
        local block = { sbyte(input, offset + 1, offset + 16) }
        local s = { table.unpack(block) }
        aes_decrypt_block(w, nr, s)
        for k = 1, 16 do
            out[offset + k] = bxor(s[k], prev[k])
        end
        prev = block
    end
    return unpad(out)
end

-- DES on arrays of bits (1 = most significant bit of the first byte).
local des_ip = { 58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30,
    22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19,
    11, 3, 61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7 }
local des_fp = { 40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54,
    22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19,
    59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9, 49, 17, 57, 25 }
local des_e = { 32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1 }
local des_p = { 16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10, 2, 8, 24, 14, 32, 27,
    3, 9, 19, 13, 30, 6, 22, 11, 4, 25 }
local des_pc1 = { 57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27,
    19, 11, 3, 60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53,
    45, 37, 29, 21, 13, 5, 28, 20, 12, 4 }
local des_pc2 = { 14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20,
    13, 2, 41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36,
    29, 32 }
local des_shifts = { 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1 }
local des_s = {
    { 14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
        9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
        11, 3, 14, 10, 0, 6, 13 },
    { 15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
        6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
        11, 6, 7, 12, 0, 5, 14, 9 },
    { 10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
        12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7,
        4, 15, 14, 3, 11, 5, 2, 12 },
    { 7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
        1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8,
        9, 4, 5, 11, 12, 7, 2, 14 },
    { 2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
        3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
        6, 15, 0, 9, 10, 4, 5, 3 },
    { 12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
        0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
        11, 14, 1, 7, 6, 0, 8, 13 },
    { 4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
        2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
        9, 5, 0, 15, 14, 2, 3, 12 },
    { 13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
        0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
        15, 12, 9, 0, 3, 5, 6, 11 },
}

local function to_bits(str, first)
    local bits = {}
    for i = 0, 7 do
        local b = sbyte(str, first + i)
        for k = 0, 7 do
            bits[8 * i + k + 1] = band(rshift(b, 7 - k), 1)
        end
    end
    return bits
end

local function permute(bits, table_)
    local out = {}
    for i = 1, #table_ do
        out[i] = bits[table_[i]]
    end
    return out
end

local function des_subkeys(key, first)
    local cd = permute(to_bits(key, first), des_pc1)
    local c, d = {}, {}
    for i = 1, 28 do
        c[i], d[i] = cd[i], cd[i + 28]
    end
    local keys = {}
    for round = 1, 16 do
        for _ = 1, des_shifts[round] do
            table.insert(c, table.remove(c, 1))
            table.insert(d, table.remove(d, 1))
        end
        local joined = {}
        for i = 1, 28 do
            joined[i], joined[i + 28] = c[i], d[i]
        end
        keys[round] = permute(joined, des_pc2)
    end
    return keys
end

-- One DES block (64 bits in, 64 out) with the subkeys in the order given.
local function des_block(bits, keys, decrypting)
    local lr = permute(bits, des_ip)
    local l, r = {}, {}
    for i = 1, 32 do
        l[i], r[i] = lr[i], lr[i + 32]
    end
    for round = 1, 16 do
        local k = keys[decrypting and 17 - round or round]
        local e = permute(r, des_e)
        local f = {}
        for box = 0, 7 do
            local b = {}
            for i = 1, 6 do
                b[i] = bxor(e[6 * box + i], k[6 * box + i])
            end
            local row = b[1] * 2 + b[6]
            local col = b[2] * 8 + b[3] * 4 + b[4] * 2 + b[5]
            local v = des_s[box + 1][row * 16 + col + 1]
            for i = 1, 4 do
                f[4 * box + i] = band(rshift(v, 4 - i), 1)
            end
        end
        f = permute(f, des_p)
        local new_r = {}
        for i = 1, 32 do
            new_r[i] = bxor(l[i], f[i])
        end
        l, r = r, new_r
    end
    local rl = {}
    for i = 1, 32 do
        rl[i], rl[i + 32] = r[i], l[i]
    end
    return permute(rl, des_fp)
end

local function tdes_cbc_decrypt(key, iv, input)
    if #key ~= 24 or #iv ~= 8 then
        return nil, 3
    end
    if #input == 0 then
        return nil, 5
    end
    if #input % 8 ~= 0 then
        return nil, 8
    end
    local k1, k2, k3 = des_subkeys(key, 1), des_subkeys(key, 9), des_subkeys(key, 17)
    local prev = to_bits(iv, 1)
    local out = {}
    for offset = 0, #input - 8, 8 do
        local c = to_bits(input, offset + 1)
        -- EDE decryption: D(K1, E(K2, D(K3, c)))
        local p = des_block(des_block(des_block(c, k3, true), k2, false), k1, true)
        for i = 0, 7 do
            local v = 0
            for k = 1, 8 do
                v = v * 2 + bxor(p[8 * i + k], prev[8 * i + k])
            end
            out[offset + i + 1] = v
        end
        prev = c
    end
    return unpad(out)
end

local function decrypt(cipher, key, iv, input)
    if cipher == 1 then
        return aes_cbc_decrypt(key, iv, input)
    elseif cipher == 2 then
        return rc4(key, input)
    elseif cipher == 3 then
        return tdes_cbc_decrypt(key, iv, input)
    end
    return nil, 2
end

-- For the tests of the ciphers (and anyone who wants them from Lua, as
-- require("vevavivodova_cipher") once this file is loaded).
package.loaded.vevavivodova_cipher = { decrypt = decrypt, rc4 = rc4,
    aes_cbc_decrypt = aes_cbc_decrypt, tdes_cbc_decrypt = tdes_cbc_decrypt }

-- Thrift compact protocol --------------------------------------------------
-- parse_struct reads a struct from a tvb range into a table of fields
-- { id, wtype, offset, length, value } without touching the tree; it fails
-- (nil, reason, offset) on anything a reader could not get through. Depth and
-- element counts are bounded by the bytes left, so bad input stays cheap.

local T_STOP, T_TRUE, T_FALSE, T_BYTE, T_I16, T_I32, T_I64, T_DOUBLE, T_BINARY, T_LIST, T_SET,
    T_MAP, T_STRUCT = 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
local wire_type_names = { [1] = "bool (true)", [2] = "bool (false)", [3] = "byte", [4] = "i16",
    [5] = "i32", [6] = "i64", [7] = "double", [8] = "binary", [9] = "list", [10] = "set",
    [11] = "map", [12] = "struct" }
local MAX_DEPTH = 32

local Reader = {}
Reader.__index = Reader

local function new_reader(tvb, offset, last)
    return setmetatable({ tvb = tvb, pos = offset, last = last }, Reader)
end

function Reader:fail(reason)
    error({ thrift = reason, offset = self.pos }, 0)
end

function Reader:byte()
    if self.pos >= self.last then
        self:fail("truncated")
    end
    local b = self.tvb(self.pos, 1):uint()
    self.pos = self.pos + 1
    return b
end

function Reader:varint()
    local value, scale = 0, 1
    for _ = 1, 10 do
        local b = self:byte()
        value = value + band(b, 0x7F) * scale
        if b < 0x80 then
            return value
        end
        scale = scale * 128
    end
    self:fail("varint longer than 10 bytes")
end

local function zigzag(v)
    if v % 2 == 0 then
        return v / 2
    end
    return -(v + 1) / 2
end

function Reader:value(wtype, depth)
    if depth > MAX_DEPTH then
        self:fail("nested too deeply")
    end
    local start = self.pos
    local node = { wtype = wtype, offset = start }
    if wtype == T_TRUE or wtype == T_FALSE then
        -- inside a struct the value is in the field header; in containers a byte
        node.value = wtype == T_TRUE
    elseif wtype == T_BYTE then
        node.value = self:byte()
        if node.value >= 128 then
            node.value = node.value - 256
        end
    elseif wtype == T_I16 or wtype == T_I32 or wtype == T_I64 then
        node.value = zigzag(self:varint())
    elseif wtype == T_DOUBLE then
        if self.last - self.pos < 8 then
            self:fail("truncated")
        end
        node.value = self.tvb(self.pos, 8):le_float()
        self.pos = self.pos + 8
    elseif wtype == T_BINARY then
        local size = self:varint()
        if size > self.last - self.pos then
            self:fail("string longer than the body")
        end
        node.data_offset, node.data_length = self.pos, size
        self.pos = self.pos + size
    elseif wtype == T_LIST or wtype == T_SET then
        local head = self:byte()
        local size = rshift(head, 4)
        local etype = band(head, 0x0F)
        if size == 15 then
            size = self:varint()
        end
        if size > self.last - self.pos then
            self:fail("list longer than the body")
        end
        node.etype, node.items = etype, {}
        for i = 1, size do
            local item
            if etype == T_TRUE or etype == T_FALSE then
                local b = self:byte()
                item = { wtype = etype, offset = self.pos - 1, length = 1, value = b == 1 }
            else
                item = self:value(etype, depth + 1)
            end
            node.items[i] = item
        end
    elseif wtype == T_MAP then
        local size = self:varint()
        node.entries = {}
        if size > 0 then
            if size > (self.last - self.pos) / 2 then
                self:fail("map longer than the body")
            end
            local types = self:byte()
            node.ktype, node.vtype = rshift(types, 4), band(types, 0x0F)
            for i = 1, size do
                local function element(t)
                    if t == T_TRUE or t == T_FALSE then
                        local b = self:byte()
                        return { wtype = t, offset = self.pos - 1, length = 1, value = b == 1 }
                    end
                    return self:value(t, depth + 1)
                end
                local k = element(node.ktype)
                local v = element(node.vtype)
                node.entries[i] = { k, v }
            end
        end
    elseif wtype == T_STRUCT then
        node.fields = self:struct_fields(depth + 1)
    else
        self:fail("unknown wire type " .. wtype)
    end
    node.length = self.pos - start
    return node
end

function Reader:struct_fields(depth)
    local fields = {}
    local last_id = 0
    while true do
        local start = self.pos
        local head = self:byte()
        if head == T_STOP then
            return fields
        end
        local wtype = band(head, 0x0F)
        local delta = rshift(head, 4)
        local id
        if delta == 0 then
            id = zigzag(self:varint())
            if id < -32768 or id > 32767 then
                self:fail("field id out of range")
            end
        else
            id = last_id + delta
        end
        last_id = id
        local node
        if wtype == T_TRUE or wtype == T_FALSE then
            node = { wtype = wtype, offset = start, length = self.pos - start, value = wtype == T_TRUE }
        else
            node = self:value(wtype, depth)
        end
        node.id = id
        node.field_offset = start
        node.field_length = self.pos - start
        fields[#fields + 1] = node
        if #fields > 65536 then
            self:fail("too many fields")
        end
    end
end

-- Returns the fields and the offset after the stop byte, or nil, reason, offset.
local function parse_struct(tvb, offset, length)
    local r = new_reader(tvb, offset, offset + length)
    local ok, result = pcall(r.struct_fields, r, 1)
    if ok then
        return result, r.pos
    end
    if type(result) == "table" and result.thrift then
        return nil, result.thrift, result.offset
    end
    error(result, 0)
end

local function field_by_id(fields, id, wtype)
    for _, f in ipairs(fields) do
        if f.id == id and f.wtype == wtype then
            return f
        end
    end
end

local function node_string(tvb, node)
    if node.data_length == 0 then
        return ""
    end
    return tvb(node.data_offset, node.data_length):raw()
end

local function printable(s)
    return #s > 0 and not s:find("[^\t\n\r\032-\126\128-\255]")
end

-- Schemas: id -> { name, wire type, field, kind } (kind "string", "int",
-- "strmap" for map<string, string>, "binary").
local schema_event_payload = {
    name = "EventPayload", tree_field = F.payload,
    [1] = { "header", T_MAP, F.header, "strmap", F.header_key, F.header_value, required = true },
    [2] = { "event_data", T_BINARY, F.event_data, "binary", required = true },
}
local schema_auth = {
    name = "Auth", tree_field = F.auth,
    [1] = { "sid", T_BINARY, F.auth_sid, "string" },
    [2] = { "deviceid", T_BINARY, F.auth_deviceid, "string" },
    [3] = { "appid", T_BINARY, F.auth_appid, "string" },
    [4] = { "clientType", T_BINARY, F.auth_client_type, "string" },
    [5] = { "clientChannel", T_BINARY, F.auth_client_channel, "string" },
    [6] = { "clientVersion", T_BINARY, F.auth_client_version, "string" },
    [7] = { "authToken", T_BINARY, F.auth_token, "string" },
    [8] = { "extend", T_MAP, F.auth_extend, "strmap", F.auth_extend_key, F.auth_extend_value },
    [9] = { "accountDeviceId", T_BINARY, F.auth_account_device_id, "string" },
    [10] = { "accountDeviceName", T_BINARY, F.auth_account_device_name, "string" },
    [11] = { "roamingDeviceId", T_BINARY, F.auth_roaming_device_id, "string" },
}
local schema_udp_auth = {}
for k, v in pairs(schema_auth) do
    schema_udp_auth[k] = v
end
schema_udp_auth.name = "UdpAuth"
local schema_link_up = {
    name = "ClientLinkUp", tree_field = F.link,
    [1] = { "version", T_BINARY, F.link_version, "string" },
    [2] = { "sid", T_BINARY, F.link_sid, "string" },
    [3] = { "deviceID", T_BINARY, F.link_device_id, "string" },
    [4] = { "type", T_I64, F.link_type, "int", names = link_type_names },
    [5] = { "clientType", T_BINARY, F.link_client_type, "string" },
    [6] = { "clientChannel", T_BINARY, F.link_client_channel, "string" },
    [7] = { "clientVersion", T_BINARY, F.link_client_version, "string" },
    [8] = { "data", T_BINARY, F.link_data, "string" },
}
local schema_link_down = {
    name = "ServerLinkDown", tree_field = F.link,
    [1] = { "version", T_BINARY, F.link_version, "string" },
    [2] = { "sid", T_BINARY, F.link_sid, "string" },
    [3] = { "deviceID", T_BINARY, F.link_device_id, "string" },
    [4] = { "type", T_I64, F.link_type, "int", names = link_type_names },
    [5] = { "clientHeartbeatInterval", T_I64, F.link_heartbeat, "int" },
    [6] = { "clientDetectDistance", T_I64, F.link_detect_distance, "int" },
    [7] = { "clientDetectTryNum", T_I64, F.link_detect_try, "int" },
    [8] = { "restartStrategy", T_I64, F.link_restart_strategy, "int", names = restart_names },
    [9] = { "restartFactor", T_I64, F.link_restart_factor, "int" },
    [10] = { "data", T_BINARY, F.link_data, "string" },
}

local function int64_of(v)
    if v >= 0 and v < 4294967296 then
        return Int64.new(v, 0)
    end
    -- the struct fields here are small; a larger value keeps its sign and
    -- its magnitude as far as a Lua number holds it
    local high = math.floor(v / 4294967296)
    local low = v - high * 4294967296
    return Int64.new(low, high % 4294967296)
end

local function short_text(s, limit)
    limit = limit or 48
    if #s > limit then
        return s:sub(1, limit) .. "..."
    end
    return s
end

-- Adds a field without a schema entry (or of an unexpected wire type).
local function add_generic(tree, tvb, node, depth)
    depth = depth or 0
    local range = tvb(node.field_offset or node.offset, node.field_length or node.length)
    local label = (node.id and ("field " .. node.id .. ", ") or "") ..
        (wire_type_names[node.wtype] or "?")
    local item = tree:add(F.thrift_field, range)
    if node.id then
        item:add(F.thrift_id, range, node.id)
    end
    item:add(F.thrift_type, range, node.wtype)
    if node.wtype == T_BINARY then
        local s = node_string(tvb, node)
        label = label .. " (" .. #s .. " bytes)"
        if printable(s) then
            label = label .. ": \"" .. short_text(s) .. "\""
        end
    elseif node.value ~= nil then
        label = label .. ": " .. tostring(node.value)
    elseif node.items then
        label = label .. " of " .. #node.items .. " " .. (wire_type_names[node.etype] or "?")
        if depth < 8 then
            for _, child in ipairs(node.items) do
                add_generic(item, tvb, child, depth + 1)
            end
        end
    elseif node.entries then
        label = label .. " of " .. #node.entries .. " entries"
        if depth < 8 then
            for _, kv in ipairs(node.entries) do
                add_generic(item, tvb, kv[1], depth + 1)
                add_generic(item, tvb, kv[2], depth + 1)
            end
        end
    elseif node.fields then
        label = label .. " of " .. #node.fields .. " fields"
        if depth < 8 then
            for _, child in ipairs(node.fields) do
                add_generic(item, tvb, child, depth + 1)
            end
        end
    end
    item:set_text(label)
end

-- Adds a parsed struct under tree by its schema; returns the subtree, the
-- fields by name (strings, numbers, maps as lists of {key, value}) and the
-- names of missing required fields.
local function add_struct(tree, tvb, offset, length, fields, stop_offset, schema)
    local st = tree:add(schema.tree_field, tvb(offset, stop_offset - offset))
    st:set_text(schema.name)
    local values = {}
    local seen = {}
    for _, node in ipairs(fields) do
        local entry = schema[node.id]
        if entry and entry[2] == node.wtype then
            seen[node.id] = true
            local name, field, kind = entry[1], entry[3], entry[4]
            local range = tvb(node.field_offset, node.field_length)
            if kind == "string" then
                local s = node_string(tvb, node)
                values[name] = s
                if node.data_length > 0 then
                    st:add(field, tvb(node.data_offset, node.data_length))
                else
                    st:add(field, range, "")
                end
            elseif kind == "binary" then
                local s = node_string(tvb, node)
                values[name] = s
                local item
                if node.data_length > 0 then
                    item = st:add(field, tvb(node.data_offset, node.data_length))
                    if printable(s) then
                        item:add(F.event_text, tvb(node.data_offset, node.data_length), s)
                    end
                else
                    item = st:add(field, range, "")
                end
                item:append_text(" (" .. #s .. " bytes)")
            elseif kind == "int" then
                values[name] = node.value
                local item = st:add(field, range, int64_of(node.value))
                if entry.names and entry.names[node.value] then
                    item:append_text(" (" .. entry.names[node.value] .. ")")
                end
            elseif kind == "strmap" then
                local map = {}
                local mt = st:add(field, range)
                mt:set_text(name .. ": " .. #node.entries ..
                    (#node.entries == 1 and " entry" or " entries"))
                for _, kv in ipairs(node.entries) do
                    local k, v = kv[1], kv[2]
                    if k.wtype == T_BINARY and v.wtype == T_BINARY then
                        local ks, vs = node_string(tvb, k), node_string(tvb, v)
                        map[#map + 1] = { ks, vs }
                        local et = mt:add(tvb(k.offset, v.offset + v.length - k.offset),
                            short_text(ks) .. " = " .. short_text(vs))
                        et:add(entry[5], tvb(k.offset, k.length), ks)
                        et:add(entry[6], tvb(v.offset, v.length), vs)
                    else
                        add_generic(mt, tvb, k)
                        add_generic(mt, tvb, v)
                    end
                end
                values[name] = map
            end
        else
            add_generic(st, tvb, node)
        end
    end
    local missing = {}
    for id = 1, 16 do
        local entry = schema[id]
        if entry and entry.required and not seen[id] then
            missing[#missing + 1] = entry[1]
        end
    end
    return st, values, missing
end

-- Whether a body is a complete EventPayload (both required fields, nothing
-- after the struct): the test that tells a plain body from an encrypted one.
local function is_event_payload(tvb, offset, length)
    if length == 0 then
        return false
    end
    local fields, stop = parse_struct(tvb, offset, length)
    return fields ~= nil and stop == offset + length and field_by_id(fields, 1, T_MAP) ~= nil and
        field_by_id(fields, 2, T_BINARY) ~= nil
end

-- Decodes one struct body; returns the values by name (nil when it failed).
local function dissect_struct(tvb, offset, length, pinfo, tree, schema)
    local fields, stop, fail_offset = parse_struct(tvb, offset, length)
    if not fields then
        local item = tree:add(F.garbage, tvb(offset, length))
        item:prepend_text(schema.name .. " unreadable (" .. stop .. " at byte " ..
            (fail_offset - offset) .. "): ")
        item:add_proto_expert_info(E.bad_thrift, schema.name .. " unreadable: " .. stop)
        return nil
    end
    local st, values, missing = add_struct(tree, tvb, offset, length, fields, stop, schema)
    if #missing > 0 then
        st:add_proto_expert_info(E.missing_field,
            schema.name .. " without its required " .. concat(missing, ", "))
    end
    if stop < offset + length then
        tree:add(F.trailing, tvb(stop, offset + length - stop))
    end
    return values
end

-- Bodies -------------------------------------------------------------------

local function hex_decode(s)
    if #s % 2 ~= 0 or s:find("[^%x]") then
        return nil
    end
    return (s:gsub("%x%x", function(h)
        return schar(tonumber(h, 16))
    end))
end

local function key_material(text)
    if text:sub(1, 4) == "hex:" then
        return hex_decode(text:sub(5)) or ""
    end
    return text
end

-- Per capture: the server endpoints seen ("address:port" -> true), learnt
-- from requests only a client sends, for the direction of later frames.
local servers = {}

function vv.init()
    servers = {}
end

local function endpoint(address, port)
    return tostring(address) .. ":" .. tostring(port)
end

local function direction_of(pinfo)
    local src, dst = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    if servers[dst] then
        return "to server"
    elseif servers[src] then
        return "to client"
    end
    local tcp, udp = vv.prefs.tcp_port, vv.prefs.udp_port
    if (tcp ~= 0 and pinfo.dst_port == tcp) or (udp ~= 0 and pinfo.dst_port == udp) then
        return "to server"
    elseif (tcp ~= 0 and pinfo.src_port == tcp) or (udp ~= 0 and pinfo.src_port == udp) then
        return "to client"
    end
    return nil
end

local function learn_server(pinfo)
    servers[endpoint(pinfo.dst, pinfo.dst_port)] = true
end

local function add_text_or_bytes(tree, tvb, offset, length, field_text)
    local s = tvb(offset, length):raw()
    if printable(s) then
        tree:add(field_text or F.body_text, tvb(offset, length), s)
        return s
    end
end

-- A body that may be encrypted: decodes it as plain, or shows it encrypted
-- and decrypts it with the preferences. `decode(tvb, offset, length, tree)`
-- shows a plain body and returns its info text.
local function dissect_maybe_encrypted(tvb, offset, length, pinfo, tree, secure, decode)
    local mode = vv.prefs.encryption
    local encrypted
    if mode == 1 or not secure or length == 0 then
        encrypted = false
    elseif mode == 2 then
        encrypted = true
    else
        encrypted = not is_event_payload(tvb, offset, length)
    end
    if not encrypted then
        return decode(tvb, offset, length, tree)
    end
    local item = tree:add(F.encrypted, tvb(offset, length))
    item:append_text(" (" .. length .. " bytes)")
    local cipher = vv.prefs.cipher
    if cipher == 0 then
        item:add_proto_expert_info(E.encrypted)
        return "encrypted"
    end
    item:add(F.cipher, tvb(offset, length), cipher):set_generated()
    local plain, code = decrypt(cipher, key_material(vv.prefs.key), key_material(vv.prefs.iv),
        tvb(offset, length):raw())
    if not plain then
        item:add_proto_expert_info(E.decrypt_failed, "Body did not decrypt with the " ..
            cipher_names[cipher] .. " preferences (code " .. code .. ")")
        return "encrypted, not decrypted"
    end
    if #plain == 0 then
        item:add(F.decrypted, tvb(offset, length), ""):set_generated()
        return decode(tvb, offset, 0, item) .. ", decrypted"
    end
    local dtvb = ByteArray.new(plain, true):tvb("Decrypted body")
    local ditem = item:add(F.decrypted, dtvb())
    ditem:set_generated()
    return decode(dtvb, 0, dtvb:len(), ditem) .. ", decrypted"
end

local function payload_info(values)
    if not values then
        return "unreadable EventPayload"
    end
    local parts = {}
    for _, kv in ipairs(values.header or {}) do
        parts[#parts + 1] = short_text(kv[1], 24) .. "=" .. short_text(kv[2], 24)
    end
    local data = values.event_data or ""
    local text = "{" .. concat(parts, ", ") .. "} " .. #data .. " bytes"
    if printable(data) then
        text = text .. " \"" .. short_text(data, 32) .. "\""
    end
    return text
end

local function decode_event_payload(tvb, offset, length, tree, pinfo)
    return payload_info(dissect_struct(tvb, offset, length, pinfo, tree, schema_event_payload))
end

-- Upstream data of the host, or a server's EventPayload.
local function decode_business(tvb, offset, length, tree, pinfo, toward_server)
    if length == 0 then
        return "empty"
    end
    if toward_server or not is_event_payload(tvb, offset, length) then
        local item = tree:add(F.body, tvb(offset, length))
        local text = add_text_or_bytes(item, tvb, offset, length)
        if toward_server then
            return length .. " bytes" .. (text and (" \"" .. short_text(text, 32) .. "\"") or "")
        end
        -- A push that is no valid EventPayload: show why.
        dissect_struct(tvb, offset, length, pinfo, item, schema_event_payload)
        return "unreadable EventPayload"
    end
    return decode_event_payload(tvb, offset, length, tree, pinfo)
end

local function dissect_link(tvb, offset, length, pinfo, tree)
    local fields, stop, fail_offset = parse_struct(tvb, offset, length)
    if not fields then
        local item = tree:add(F.garbage, tvb(offset, length))
        item:add_proto_expert_info(E.bad_thrift, "Link packet unreadable: " .. stop ..
            " at byte " .. (fail_offset - offset))
        return "unreadable link packet", nil
    end
    local t = field_by_id(fields, 4, T_I64)
    local link_type = t and t.value or 0
    local schema = link_from_server[link_type] and schema_link_down or schema_link_up
    local st, values = add_struct(tree, tvb, offset, length, fields, stop, schema)
    local name = link_type_names[link_type] or string.format("link type %.0f", link_type)
    st:append_text(", " .. name)
    st:add(F.link_type_name, tvb(offset, stop - offset), name):set_generated()
    if values.version and values.version ~= "v0.0.1_10" then
        st:add_proto_expert_info(E.body_version,
            "Link body version \"" .. short_text(values.version) .. "\", not v0.0.1_10")
    end
    if stop < offset + length then
        tree:add(F.trailing, tvb(stop, offset + length - stop))
    end
    local info = name
    if link_type == 2 and values.clientHeartbeatInterval then
        info = info .. string.format(" (heartbeat %ds, detect %d x %d, restart %s %ds)",
            values.clientHeartbeatInterval, values.clientDetectDistance or 0,
            values.clientDetectTryNum or 0,
            restart_names[values.restartStrategy or 0] or tostring(values.restartStrategy),
            values.restartFactor or 0)
    end
    return info, link_type
end

-- One message (frame or datagram) whose header has been read: the body.
-- Returns the info text.
local function dissect_body(tvb, offset, length, pinfo, tree, msg)
    local secure, udp = msg.secure, msg.udp
    local t = msg.type
    local auth_type = secure and TYPE_AUTH_SECURE or TYPE_AUTH_PLAIN
    local dir = direction_of(pinfo)
    local function expect_empty(label)
        if length > 0 then
            tree:add(F.body, tvb(offset, length)):add_proto_expert_info(E.unexpected_body)
        end
        return label
    end

    if t == TYPE_ACK and length == 0 then
        -- only clients acknowledge with an empty body
        learn_server(pinfo)
    end
    if t == auth_type then
        learn_server(pinfo)
        local values = dissect_struct(tvb, offset, length, pinfo, tree,
            udp and schema_udp_auth or schema_auth)
        local info = "Auth request"
        if values and values.sid then
            info = info .. " sid=" .. short_text(values.sid, 24)
        end
        return info
    elseif t == TYPE_HEARTBEAT then
        learn_server(pinfo)
        return expect_empty("Heartbeat")
    elseif t == TYPE_HEARTBEAT_RSP then
        return expect_empty("Heartbeat answer")
    elseif t == TYPE_UDP_LINK and udp then
        local info, link_type = dissect_link(tvb, offset, length, pinfo, tree)
        if link_type and link_type_names[link_type] and not link_from_server[link_type] then
            learn_server(pinfo)
        end
        return "Link: " .. info
    elseif udp and t >= LINK_RANGE_FIRST and t <= LINK_RANGE_LAST then
        if length > 0 then
            tree:add(F.body, tvb(offset, length))
        end
        return "Link-range packet (ignored by clients)"
    elseif t == TYPE_ACK then
        if length == 0 then
            return "Ack"
        end
        -- An answer: to authentication (plain text, or an EventPayload with
        -- the channel name), or to business data (an EventPayload).
        local info = dissect_maybe_encrypted(tvb, offset, length, pinfo, tree, secure,
            function(btvb, boffset, blength, btree)
                if blength > 0 and not is_event_payload(btvb, boffset, blength) then
                    local s = btvb(boffset, blength):raw()
                    if printable(s) then
                        btree:add(F.answer, btvb(boffset, blength), s)
                        return "\"" .. short_text(s, 32) .. "\""
                    end
                end
                return decode_event_payload(btvb, boffset, blength, btree, pinfo)
            end)
        return "Answer " .. info
    elseif t == TYPE_ACKONLY then
        return "Ack-only push " .. dissect_maybe_encrypted(tvb, offset, length, pinfo, tree, secure,
            function(btvb, boffset, blength, btree)
                return decode_business(btvb, boffset, blength, btree, pinfo, false)
            end)
    end
    local toward_server = dir == "to server"
    local label = toward_server and "Upstream " or (dir == "to client" and "Push " or "Business ")
    if length == 0 then
        return label .. t .. " (empty)"
    end
    return label .. t .. " " .. dissect_maybe_encrypted(tvb, offset, length, pinfo, tree, secure,
        function(btvb, boffset, blength, btree)
            return decode_business(btvb, boffset, blength, btree, pinfo, toward_server)
        end)
end

local function type_name(t, secure)
    if t == TYPE_AUTH_PLAIN and secure then
        return "business type 1"
    elseif t == TYPE_AUTH_SECURE and not secure then
        return "business type 7173"
    end
    return type_names[t] or ("business type " .. t)
end

local function add_common_header(st, tvb, secure)
    st:add_le(F.magic, tvb(0, 4))
    st:add_le(F.version, tvb(4, 2))
    st:add_le(F.header_len, tvb(6, 2))
    st:add_le(F.body_len, tvb(8, 4))
    local t = tvb(12, 4):le_uint()
    st:add_le(F.type, tvb(12, 4)):append_text(" (" .. type_name(t, secure) .. ")")
    st:add(F.type_name, tvb(12, 4), type_name(t, secure)):set_generated()
    st:add_le(F.msg_id, tvb(16, 8))
    return t
end

local function set_info(pinfo, text)
    local current = tostring(pinfo.cols.info)
    if pinfo.private.vv_info == "1" then
        pinfo.cols.info:append(" | " .. text)
    else
        pinfo.cols.info:set(text)
        pinfo.private.vv_info = "1"
    end
    return current
end

-- TCP ----------------------------------------------------------------------

-- One complete frame at offset of tvb (header already checked).
local function dissect_frame(tvb, pinfo, tree, secure, header_len, body_len)
    local ftvb = tvb
    local st = tree:add(vv, ftvb(0, header_len + body_len))
    st:append_text(secure and ", secure frame" or ", plain frame")
    st:add(F.kind, ftvb(0, header_len), secure and "TCP frame, secure header" or
        "TCP frame, plain header"):set_generated()
    local t = add_common_header(st, ftvb, secure)
    local fixed = secure and TCP_SECURE_HEADER or TCP_PLAIN_HEADER
    if secure then
        st:add(F.security_flag, ftvb(24, 1))
    end
    if header_len > fixed then
        st:add(F.extra_header, ftvb(fixed, header_len - fixed))
    end
    local msg = { secure = secure, udp = false, type = t }
    local info = dissect_body(ftvb, header_len, body_len, pinfo, st, msg)
    local id = ftvb(16, 8):le_uint64()
    local dir = direction_of(pinfo)
    if dir then
        st:add(F.direction, ftvb(0, header_len), dir):set_generated()
    end
    local text = string.format("%s id=%s", info, tostring(id))
    st:append_text(": " .. text)
    set_info(pinfo, text)
end

-- A header that cannot be the start of a frame: the rest of the segment is
-- shown as unreadable and the stream's dissection starts again with the next
-- segment.
local function bad_stream(tvb, offset, pinfo, tree, expert_field, text)
    local st = tree:add(vv, tvb(offset))
    st:append_text(", out of step")
    -- The header fields as far as they are there, for the reader to judge.
    local left = tvb:len() - offset
    local shown = { { 4, F.magic, 0 }, { 6, F.version, 4 }, { 8, F.header_len, 6 },
        { 12, F.body_len, 8 }, { 16, F.type, 12 }, { 24, F.msg_id, 16 } }
    for _, f in ipairs(shown) do
        if left >= f[1] then
            st:add_le(f[2], tvb(offset + f[3], f[1] - f[3]))
        end
    end
    local item = st:add(F.garbage, tvb(offset))
    item:add_proto_expert_info(expert_field, text)
    set_info(pinfo, "[" .. text .. "]")
end

local function dissect_tcp(tvb, pinfo, tree)
    local length = tvb:len()
    local offset = 0
    pinfo.cols.protocol = "VEVAVIVODOVA"
    while offset < length do
        local left = length - offset
        -- Wrong magic is known from the first byte that differs.
        local magic_bytes = { 0x00, 0x79, 0x83, 0x4B }
        for i = 0, math.min(left, 4) - 1 do
            if tvb(offset + i, 1):uint() ~= magic_bytes[i + 1] then
                bad_stream(tvb, offset, pinfo, tree, E.bad_magic, string.format(
                    "Bad magic 0x%08x (expected 0x%08x)", left >= 4 and tvb(offset, 4):le_uint() or
                    0, MAGIC))
                return length
            end
        end
        if left < 8 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return length
        end
        local version = tvb(offset + 4, 2):le_uint()
        local secure
        if version == TCP_SECURE_VERSION then
            secure = true
        elseif version == TCP_PLAIN_VERSION then
            secure = false
        else
            bad_stream(tvb, offset, pinfo, tree, E.bad_version, string.format(
                "Header version %d is no TCP frame version (1 plain, 3 secure)", version))
            return length
        end
        local minimum = secure and TCP_SECURE_HEADER or TCP_PLAIN_HEADER
        local header_len = tvb(offset + 6, 2):le_uint()
        if header_len < minimum then
            bad_stream(tvb, offset, pinfo, tree, E.bad_header_len, string.format(
                "Header length %d below the %d bytes of the header", header_len, minimum))
            return length
        end
        if left < 12 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return length
        end
        local body_len = tvb(offset + 8, 4):le_uint()
        if body_len > vv.prefs.max_body then
            bad_stream(tvb, offset, pinfo, tree, E.bad_body_len, string.format(
                "Body length %d above the largest plausible %d", body_len, vv.prefs.max_body))
            return length
        end
        local total = header_len + body_len
        if left < total then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = total - left
            return length
        end
        dissect_frame(tvb(offset, total):tvb(), pinfo, tree, secure, header_len, body_len)
        offset = offset + total
    end
    return offset
end

-- UDP ----------------------------------------------------------------------

local function dissect_udp(tvb, pinfo, tree)
    local length = tvb:len()
    pinfo.cols.protocol = "VEVAVIVODOVA"
    local st = tree:add(vv, tvb())
    if length < UDP_PLAIN_HEADER then
        st:add(F.garbage, tvb()):add_proto_expert_info(E.short_datagram, string.format(
            "Datagram of %d bytes, shorter than the %d-byte header", length, UDP_PLAIN_HEADER))
        set_info(pinfo, "[short datagram]")
        return length
    end
    local magic = tvb(0, 4):le_uint()
    local version = tvb(4, 2):le_uint()
    local secure = version == UDP_SECURE_VERSION
    if magic ~= MAGIC then
        st:add_le(F.magic, tvb(0, 4)):add_proto_expert_info(E.bad_magic, string.format(
            "Bad magic 0x%08x (expected 0x%08x)", magic, MAGIC))
        set_info(pinfo, "[bad magic]")
        return length
    end
    if version ~= UDP_SECURE_VERSION and version ~= UDP_PLAIN_VERSION then
        st:add_le(F.magic, tvb(0, 4))
        st:add_le(F.version, tvb(4, 2)):add_proto_expert_info(E.bad_version, string.format(
            "Header version %d is no datagram version (2 plain, 6 secure)", version))
        set_info(pinfo, "[bad version]")
        return length
    end
    local fixed = secure and UDP_SECURE_HEADER or UDP_PLAIN_HEADER
    if length < fixed then
        st:add(F.garbage, tvb()):add_proto_expert_info(E.short_datagram, string.format(
            "Datagram of %d bytes, shorter than the %d-byte header", length, fixed))
        set_info(pinfo, "[short datagram]")
        return length
    end
    st:append_text(secure and ", secure datagram" or ", plain datagram")
    st:add(F.kind, tvb(0, fixed), secure and "UDP datagram, secure header" or
        "UDP datagram, plain header"):set_generated()
    local t = add_common_header(st, tvb, secure)
    local at = 24
    if secure then
        st:add(F.security_flag, tvb(24, 1))
        at = 25
    end
    st:add_le(F.session_id, tvb(at, 8))
    st:add(F.reserved, tvb(at + 8, 1))
    local header_len = tvb(6, 2):le_uint()
    local body_len = tvb(8, 4):le_uint()
    local id = tvb(16, 8):le_uint64()
    local session = tvb(at, 8):le_uint64()
    local info_prefix = ""
    if header_len < fixed then
        st:add_proto_expert_info(E.bad_header_len, string.format(
            "Header length %d below the %d bytes of the header", header_len, fixed))
        set_info(pinfo, "[bad header length]")
        return length
    end
    if header_len + body_len ~= length then
        st:add_proto_expert_info(E.length_mismatch, string.format(
            "Header length %d + body length %d differ from the datagram's %d bytes", header_len,
            body_len, length))
        -- Receivers drop such a datagram; show what its header says anyway.
        info_prefix = "[length mismatch] "
        body_len = math.max(0, math.min(body_len, length - header_len))
    end
    if header_len > fixed then
        st:add(F.extra_header, tvb(fixed, header_len - fixed))
    end
    local msg = { secure = secure, udp = true, type = t }
    local info = dissect_body(tvb, header_len, body_len, pinfo, st, msg)
    local dir = direction_of(pinfo)
    if dir then
        st:add(F.direction, tvb(0, fixed), dir):set_generated()
    end
    local text = string.format("%s%s id=%s session=%s", info_prefix, info, tostring(id),
        tostring(session))
    st:append_text(": " .. text)
    set_info(pinfo, text)
    return length
end

-- Registration -------------------------------------------------------------

function vv.dissector(tvb, pinfo, tree)
    if pinfo.port_type == 3 then -- UDP
        return dissect_udp(tvb, pinfo, tree)
    end
    return dissect_tcp(tvb, pinfo, tree)
end

local function looks_like(tvb, versions)
    if tvb:len() < 4 or tvb(0, 4):le_uint() ~= MAGIC then
        return false
    end
    if tvb:len() < 6 then
        return true -- a first segment cut after the magic
    end
    local version = tvb(4, 2):le_uint()
    return version == versions[1] or version == versions[2]
end

local function heur_tcp(tvb, pinfo, tree)
    if not vv.prefs.heuristics or not looks_like(tvb, { TCP_PLAIN_VERSION, TCP_SECURE_VERSION }) then
        return false
    end
    pinfo.conversation = vv
    dissect_tcp(tvb, pinfo, tree)
    return true
end

local function heur_udp(tvb, pinfo, tree)
    if not vv.prefs.heuristics or not looks_like(tvb, { UDP_PLAIN_VERSION, UDP_SECURE_VERSION }) then
        return false
    end
    dissect_udp(tvb, pinfo, tree)
    return true
end

vv:register_heuristic("tcp", heur_tcp)
vv:register_heuristic("udp", heur_udp)

-- Offered in Decode As for any port.
pcall(function()
    DissectorTable.get("tcp.port"):add_for_decode_as(vv)
    DissectorTable.get("udp.port"):add_for_decode_as(vv)
end)

local registered_tcp, registered_udp = 0, 0
function vv.prefs_changed()
    local tcp_table, udp_table = DissectorTable.get("tcp.port"), DissectorTable.get("udp.port")
    if registered_tcp ~= vv.prefs.tcp_port then
        if registered_tcp ~= 0 then
            tcp_table:remove(registered_tcp, vv)
        end
        registered_tcp = vv.prefs.tcp_port
        if registered_tcp ~= 0 then
            tcp_table:add(registered_tcp, vv)
        end
    end
    if registered_udp ~= vv.prefs.udp_port then
        if registered_udp ~= 0 then
            udp_table:remove(registered_udp, vv)
        end
        registered_udp = vv.prefs.udp_port
        if registered_udp ~= 0 then
            udp_table:add(registered_udp, vv)
        end
    end
end
