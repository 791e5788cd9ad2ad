-- SPDX-License-Identifier: Apache-2.0
-- Loaded after the dissector: decrypts every line of the cipher test vectors
-- with the dissector's Lua ciphers and prints one summary line (and one line
-- per failure) for check_dissector.py.
--   kat/pub <name> <type> <key> <iv> <message> <ciphertext>: decrypts to message
--   raw <name> <type> <key> <iv> <blocks> <ciphertext>: decrypts as the
--       library does: the last byte p, refused (7) when 0 or not below the size
local vectors_path = ...
local cipher = require("vevavivodova_cipher")

local function unhex(s)
    if s == "-" then
        return ""
    end
    return (s:gsub("%x%x", function(h)
        return string.char(tonumber(h, 16))
    end))
end

local passed, failed = 0, 0
local function fail(name, why)
    failed = failed + 1
    print("cipher vector FAIL " .. name .. ": " .. why)
end

for line in io.lines(vectors_path) do
    local kind, name, ctype, key, iv, message, ciphertext =
        line:match("^(%a+) (%S+) (%d) (%S+) (%S+) (%S+) (%S+)$")
    if kind then
        key, iv, message, ciphertext = unhex(key), unhex(iv), unhex(message), unhex(ciphertext)
        local plain, code = cipher.decrypt(tonumber(ctype), key, iv, ciphertext)
        local expected, expected_code = message, nil
        if kind == "raw" then
            local p = message:byte(#message)
            if p == 0 or p >= #message then
                expected, expected_code = nil, 7
            else
                expected = message:sub(1, #message - p)
            end
        end
        if expected_code then
            if plain ~= nil or code ~= expected_code then
                fail(name, "expected code " .. expected_code .. ", got " .. tostring(code))
            else
                passed = passed + 1
            end
        elseif plain ~= expected then
            fail(name, "wrong plaintext (code " .. tostring(code) .. ")")
        else
            passed = passed + 1
        end
    end
end

-- The refusals of the library, by their codes.
local refusals = {
    { "aes-empty-iv", 1, "0123456789abcdef", "", "0123456789abcdef", 3 },
    { "aes-iv17", 1, "0123456789abcdef", string.rep("i", 17), "0123456789abcdef", 3 },
    { "aes-key20", 1, string.rep("k", 20), "0123456789abcdef", "0123456789abcdef", 4 },
    { "aes-empty-input", 1, "0123456789abcdef", "0123456789abcdef", "", 5 },
    { "aes-partial-block", 1, "0123456789abcdef", "0123456789abcdef", "0123456789", 8 },
    { "rc4-empty-key", 2, "", "", "data", 3 },
    { "rc4-empty-input", 2, "key", "", "", 5 },
    { "tdes-key16", 3, string.rep("k", 16), "ivector8", "01234567", 3 },
    { "tdes-iv7", 3, string.rep("k", 24), "ivecto7", "01234567", 3 },
    { "tdes-partial-block", 3, string.rep("k", 24), "ivector8", "0123", 8 },
    { "no-cipher", 4, "k", "i", "data", 2 },
}
for _, r in ipairs(refusals) do
    local plain, code = cipher.decrypt(r[2], r[3], r[4], r[5])
    if plain ~= nil or code ~= r[6] then
        fail(r[1], "expected code " .. r[6] .. ", got " .. tostring(code))
    else
        passed = passed + 1
    end
end

print(string.format("cipher vectors: %d passed, %d failed", passed, failed))
