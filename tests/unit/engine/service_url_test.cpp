// The one rule for a service address from outside, and the form every
// entry stores it in.

#include "engine/service.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnevo::engine {
namespace {

TEST(ServiceUrl, EveryEntryTakesAnAddressByOneRule) {
    struct Case {
        std::string given;
        std::optional<std::string> stored;  // none: refused
    };
    const Case cases[] = {
        {"https://tarnevo.studio", "https://tarnevo.studio"},
        {" \thttps://tarnevo.studio///\u3000", "https://tarnevo.studio"},
        // The master session's address is derived from the lower-case
        // spellings only; the host keeps its letters as given.
        {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HttpS://Tarnevo.Studio/", "https://Tarnevo.Studio"},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
        // Behind a '?' or '#' the routes appended would be no paths.
        {"http://127.0.0.1:8080/#", std::nullopt},
        {"http://127.0.0.1:8080/#/", std::nullopt},
        {"http://127.0.0.1:8080/?x=", std::nullopt},
        {"http://someone@127.0.0.1:8080", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"JavaScript:alert(1)//", std::nullopt},
        {"file:///C:/", std::nullopt},
        {"ftp://tarnevo.studio", std::nullopt},
        {"http://tarnevo.studio\r\nX-Injected: 1", std::nullopt},
        {"tarnevo.studio", std::nullopt},
        {"///", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const Result<std::string> taken = service_url_from(c.given);
        if (c.stored) {
            ASSERT_TRUE(taken.ok()) << taken.error();
            EXPECT_EQ(taken.value(), *c.stored);
            continue;
        }
        ASSERT_FALSE(taken.ok()) << taken.value();
        const std::string base = normalized_service_url(c.given);
        EXPECT_EQ(taken.error(), "Cannot reach " + base + ": invalid URL: " + base);
    }
}

TEST(ServiceUrl, OnlyATrueSchemeIsLowerCased) {
    EXPECT_EQ(normalized_service_url("TARNEVO.STUDIO/A:B"), "TARNEVO.STUDIO/A:B");  // no scheme before ':'
    EXPECT_EQ(normalized_service_url("1HTTP://X"), "1HTTP://X");
    EXPECT_EQ(normalized_service_url("Svn+SSH://X/"), "svn+ssh://X");
    EXPECT_EQ(normalized_service_url(":x"), ":x");
}

}  // namespace
}  // namespace tarnevo::engine
