// The service base URL setting: which configured values are accepted, and
// what the client object falls back to.

#include "backend/logcapture.h"
#include "service/networkmanager.h"
#include "service/servicebaseurl.h"
#include "support/qt_printers.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct BaseUrlCase {
    const char* name;
    const char* configured;
    bool allowPlainLoopback;
    const char* accepted; // empty: refused
};

void PrintTo(const BaseUrlCase& c, std::ostream* os)
{
    *os << c.name;
}

const BaseUrlCase kBaseUrlCases[] = {
    {"https_origin", "https://api.example.com", false, "https://api.example.com"},
    {"https_trailing_slash_dropped", "https://api.example.com/", false, "https://api.example.com"},
    {"https_with_port", "https://api.example.com:8443", false, "https://api.example.com:8443"},
    {"https_path_refused", "https://api.example.com/v1", false, ""},
    {"https_query_refused", "https://api.example.com?x=1", false, ""},
    {"https_fragment_refused", "https://api.example.com#top", false, ""},
    {"https_credentials_refused", "https://user:pw@api.example.com", false, ""},
    {"plain_http_refused_without_switch", "http://127.0.0.1:8080", false, ""},
    {"plain_http_loopback_with_switch", "http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
    {"plain_http_other_loopback_address", "http://127.0.0.5:8080", true, "http://127.0.0.5:8080"},
    {"plain_http_ipv6_loopback", "http://[::1]:8080", true, "http://[::1]:8080"},
    {"plain_http_remote_address_refused", "http://192.168.1.20:8080", true, ""},
    {"plain_http_host_name_refused", "http://localhost:8080", true, ""},
    {"plain_http_remote_name_refused", "http://api.example.com", true, ""},
    {"other_scheme_refused", "ftp://api.example.com", true, ""},
    {"no_host_refused", "https://", false, ""},
    {"not_a_url_refused", "api.example.com", false, ""},
    {"empty_refused", "", true, ""},
};

class BaseUrlTest : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlTest, AcceptsOnlySafeOrigins)
{
    const BaseUrlCase& c = GetParam();
    EXPECT_EQ(acceptedServiceBaseUrl(QString::fromUtf8(c.configured), c.allowPlainLoopback),
              QString::fromUtf8(c.accepted));
}

INSTANTIATE_TEST_SUITE_P(Cases, BaseUrlTest, ::testing::ValuesIn(kBaseUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The client object reads the setting once, at construction.
TEST(ServiceBaseUrlSetting, DefaultAndRefusedValuesGiveTheProductOrigin)
{
    qunsetenv(NetworkManager::kAllowPlainLoopbackEnv);
    QSettings settings;
    settings.remove(QLatin1String(NetworkManager::kBaseUrlKey));
    EXPECT_EQ(NetworkManager().host(), QLatin1String(NetworkManager::kDefaultBaseUrl));

    settings.setValue(QLatin1String(NetworkManager::kBaseUrlKey), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(NetworkManager().host(), QLatin1String(NetworkManager::kDefaultBaseUrl));

    settings.setValue(QLatin1String(NetworkManager::kBaseUrlKey), QStringLiteral("https://staging.example.com/"));
    EXPECT_EQ(NetworkManager().host(), QStringLiteral("https://staging.example.com"));

    LogCapture log;
    settings.setValue(QLatin1String(NetworkManager::kBaseUrlKey), QStringLiteral("https://user:pw-SECRET@example.com"));
    EXPECT_EQ(NetworkManager().host(), QLatin1String(NetworkManager::kDefaultBaseUrl));
    EXPECT_TRUE(log.contains(QStringLiteral("Refusing the configured service base URL https://example.com")));
    EXPECT_FALSE(log.contains(QStringLiteral("SECRET")));

    qputenv(NetworkManager::kAllowPlainLoopbackEnv, "1");
    settings.setValue(QLatin1String(NetworkManager::kBaseUrlKey), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_EQ(NetworkManager().host(), QStringLiteral("http://127.0.0.1:9"));
    qunsetenv(NetworkManager::kAllowPlainLoopbackEnv);
}

}
