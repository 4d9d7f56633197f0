#include "engine/self_update.hpp"

#include "base/powershell.hpp"
#include "base/text.hpp"
#include "host/paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnevo::engine {
namespace {

// UTF-16 little-endian bytes back to UTF-8, surrogate pairs joined: what
// PowerShell reads from an encoded command.
std::string utf8_from_utf16le(const std::string& bytes) {
    std::string out;
    const auto unit = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    };
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t code = unit(i);
        if (code >= 0xD800 && code < 0xDC00 && i + 3 < bytes.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// A path with both kinds of single quote PowerShell ends a string at: each
// is doubled wherever the path stands, and the encoded command that starts
// PowerShell decodes to exactly this text.
TEST(UpdateSwapScript, PowerShellWaitsForTheClientThenMovesAndStartsWithEveryQuoteDoubled) {
    const auto staged =
        host::path_from_utf8("C:\\Users\\O'Neil\\AppData\\Local\\TarnevoCafe\\TarnevoCafe.new.exe");
    const auto exe = host::path_from_utf8("C:\\Caf\u00E9 \u2019Desk\u2019\\TarnevoCafe.exe");
    const host::HiddenScript script = update_swap_script(4242, staged, exe);

    const std::string expected =
        "Wait-Process -Id 4242 -Timeout 60 -ErrorAction SilentlyContinue; "
        "Start-Sleep -Milliseconds 900; for ($i=0; $i -lt 20; $i++) { try { Move-Item -LiteralPath "
        "'C:\\Users\\O''Neil\\AppData\\Local\\TarnevoCafe\\TarnevoCafe.new.exe' -Destination "
        "'C:\\Caf\u00E9 \u2019\u2019Desk\u2019\u2019\\TarnevoCafe.exe' -Force -ErrorAction Stop; break } "
        "catch "
        "{ Start-Sleep -Milliseconds 300 } }; Start-Process -FilePath "
        "'C:\\Caf\u00E9 \u2019\u2019Desk\u2019\u2019\\TarnevoCafe.exe'";
    EXPECT_EQ(script.powershell, expected);

    const auto decoded = base64_decode(powershell_encoded_command(script.powershell));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(utf8_from_utf16le(*decoded), expected);
}

// sh gets the values as arguments, never inside its text, so no quoting can
// go wrong there: the process id, the staged file, the executable.
TEST(UpdateSwapScript, ShTakesTheValuesAsArguments) {
    const auto staged = host::path_from_utf8("/home/o'neil/$(reboot)/TarnevoCafe.new.exe");
    const auto exe = host::path_from_utf8("/opt/caf\u00E9 \u2019desk\u2019/TarnevoCafe");
    const host::HiddenScript script = update_swap_script(77, staged, exe);
    const std::vector<std::string> expected = {"77", "/home/o'neil/$(reboot)/TarnevoCafe.new.exe",
                                               "/opt/caf\u00E9 \u2019desk\u2019/TarnevoCafe"};
    EXPECT_EQ(script.sh_args, expected);
    EXPECT_EQ(script.sh.find("o'neil"), std::string::npos);
    EXPECT_EQ(script.sh.find("reboot"), std::string::npos);
}

}  // namespace
}  // namespace tarnevo::engine
