#include "core/BrowserHostQueries.h"
#include "core/PluginConfig.h"
#include "unit/core/PluginTestKit.h"

using namespace PluginTestKit;

namespace
{
struct AddressCase
{
    const char* url;
    bool allowed;
};

// The built-in whitelist: "*.halcyra.com", "*.velmo-calling.net", "https://connect.velmo.com/".
const AddressCase addressCases[] = {
    // Well-formed pages on an allowed host.
    { "https://meet.halcyra.com/room/7", true },
    { "https://a.b.c.meet.halcyra.com/", true },
    { "http://meet.halcyra.com:8443/path/x.html?y=1#z", true },
    { "wss://meet.halcyra.com/socket", true },
    { "https://meet.halcyra.com", true },
    { "https://meet.halcyra.com/?room=7", true },
    { "https://meet.halcyra.com/#lobby", true },
    { "https://my_team.halcyra.com/", true },
    { "https://_dmarc.app.velmo-calling.net/x", true },
    { "https://meet.halcyra.com:443", true },
    { "https://guest:secret@meet.halcyra.com/", true },
    { "https://app.velmo-calling.net/call", true },
    { "https://connect.velmo.com/", true },
    { "http://connect.velmo.com:8080/path?q=1", true },
    { "ftp://connect.velmo.com", true },

    // Well-formed pages elsewhere, or on look-alike hosts.
    { "https://halcyra.com/", false },
    { "https://evilhalcyra.com/", false },
    { "https://meet.evilhalcyra.com/", false },
    { "https://meet.halcyra.com.attacker.example/", false },
    { "https://MEET.HALCYRA.COM/", false },
    { "https://meet.Halcyra.com/", false },
    { "https://velmo-calling.net/", false },
    { "https://sub.connect.velmo.com/", false },
    { "https://connect.velmo.com.attacker.example/", false },
    { "https://velmo.com/", false },

    // Hostile addresses that put an allowed name where a careless reader looks for the host.
    { "https://attacker.example#.halcyra.com", false },
    { "https://attacker.example?.halcyra.com", false },
    { "https://attacker.example/.halcyra.com", false },
    { "https://attacker.example\\.halcyra.com/", false },
    { "https://attacker.example\\meet.halcyra.com", false },
    { "https://meet.halcyra.com@attacker.example/", false },
    { "https://allowed-looking:x@attacker.example/", false },
    { "https://a@meet.halcyra.com@attacker.example/", false },
    { "https://connect.velmo.com:x@attacker.example/", false },
    { "https://attacker.example:443.halcyra.com/", false },
    { "https://attacker.example:8080/https://connect.velmo.com/", false },
    { "javascript:alert(1)//.halcyra.com", false },
    { "data:text/html,meet.halcyra.com", false },
    { "about:blank#.halcyra.com", false },
    { "file:///C:/pages/meet.halcyra.com", false },

    // Escapes, judged as the browser gave the address: unescaped, each of these would move the host.
    { "https://meet.halcyra.com%2F@attacker.example/", false },
    { "https://meet.halcyra.com%3F@attacker.example/", false },
    { "https://meet.halcyra.com%23@attacker.example/", false },
    { "https://meet.halcyra.com%5C@attacker.example/", false },
    { "https://meet.halcyra.com%00@attacker.example/", false },
    { "https://attacker.example%2F.halcyra.com/", false },
    { "https://attacker.example%3F.halcyra.com/", false },
    { "https://attacker.example%00.halcyra.com/", false },
    { "https://meet%2Ehalcyra.com/", false },
    { "https://meet.halcyra.com%2F/", false },
    { "https://me%5Fet.halcyra.com/", false },
    // A query or fragment right after the host: no browser gives a page address so.
    { "https://meet.halcyra.com?room=7", false },
    { "https://x.halcyra.com?q", false },
    { "https://meet.halcyra.com#lobby", false },
    { "https://meet.halcyra.com:443?q", false },
    { "https://[::1].halcyra.com/", false },
    // Escapes after the host are the page's business.
    { "https://meet.halcyra.com/%2F@attacker.example/", true },
    { "https://meet.halcyra.com/room?next=%40attacker.example%2F", true },
    { "https://meet.halcyra.com/room#%00", true },

    // No host at all.
    { "", false },
    { "https://", false },
    { "https:///", false },
    { "about:blank", false },
};

class DomainWhitelistTest : public PluginCoreTest
{
protected:
    TestHost host;
};
} // namespace

TEST_F (DomainWhitelistTest, PagesAreJudgedByTheHostTheBrowserLoaded)
{
    HostedPlugin plugin (&host);

    for (const auto& c : addressCases)
    {
        host.url = c.url;
        EXPECT_EQ (plugin->IsAllowedDomain(), c.allowed) << c.url;
    }
}

TEST_F (DomainWhitelistTest, HostOfAddressTakesTheHostAsBrowsersDo)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://meet.halcyra.com/room", "meet.halcyra.com" },
        { "https://user:pw@meet.halcyra.com:8443/x", "meet.halcyra.com" },
        { "https://a@b@c.example/", "c.example" },
        { "https:\\\\c.example\\x", "c.example" },
        { "http://[::1]:8080/", "[::1]" },
        { "https://c.example?q", "c.example" },
        { "*.halcyra.com", "*.halcyra.com" },
        { "*", "*" },
        { "https://connect.velmo.com/", "connect.velmo.com" },
        { "about:blank", "" },
        { "https://", "" },
        { "", "" },
    };

    for (const auto& [address, expected] : cases)
        EXPECT_EQ (VelmoWebPlugin::PluginConfig::hostOfAddress (address), juce::String (expected)) << address;
}

TEST_F (DomainWhitelistTest, OnlyPlainHostNamesReachTheWhitelist)
{
    HostedPlugin plugin (&host);
    host.url = "https://attacker.example%2F.halcyra.com/";
    log.clear();

    EXPECT_FALSE (plugin->IsAllowedDomain());
    EXPECT_EQ (
        log.messages ("TRACE"),
        (std::vector<std::string> {
            "Plugin: Browser URL: https://attacker.example%2F.halcyra.com/",
            "Plugin: Checking attacker.example%2F.halcyra.com against the config whitelist",
            "Plugin: Refusing attacker.example%2F.halcyra.com: a host holds only letters, digits, \"-\", \"_\" and "
            "\".\"",
        }));

    for (auto* plain : { "", "meet.halcyra.com", "a-b.C9.example", "localhost", "a_b", "_dmarc.example" })
        EXPECT_TRUE (VelmoWebPlugin::PluginConfig::isPlainHostName (plain)) << plain;

    for (auto* odd : { "a%2Fb", "a@b", "a\\b", "[::1]", "a b", "a:1", "*.halcyra.com", "a\tb", "a~b", "a!b", "a$b" })
        EXPECT_FALSE (VelmoWebPlugin::PluginConfig::isPlainHostName (odd)) << odd;

    EXPECT_FALSE (VelmoWebPlugin::PluginConfig::isPlainHostName (juce::String::fromUTF8 ("m\xc3\xa9"
                                                                                         "et.example")));
}

TEST_F (DomainWhitelistTest, RequestsCarryThePageAddressUnescaped)
{
    HostedPlugin plugin (&host);
    host.url = "https://meet.halcyra.com/room%20one+two?who=%C3%A9";

    EXPECT_EQ (plugin->getRawBrowserURL(), host.url);
    EXPECT_EQ (plugin->getBrowserURL(), juce::String::fromUTF8 ("https://meet.halcyra.com/room one two?who=\xc3\xa9"));
    EXPECT_TRUE (plugin->IsAllowedDomain());
}

TEST_F (DomainWhitelistTest, RequestsCarryTheHostThatWasJudged)
{
    HostedPlugin plugin (&host);

    // Accepted: the browser loaded meet.halcyra.com, and the runtime must be told that host, not one an
    // unescaped user information would show it.
    const std::pair<const char*, const char*> cases[] = {
        { "https://attacker.example%2F@meet.halcyra.com/", "https://attacker.example%2F@meet.halcyra.com/" },
        { "https://a%40b%3Ac@meet.halcyra.com/x%20y", "https://a%40b%3Ac@meet.halcyra.com/x y" },
        { "https://meet.halcyra.com/%2F%2Fattacker.example?a=%40#%23",
          "https://meet.halcyra.com///attacker.example?a=@##" },
        { "https:\\\\meet.halcyra.com\\r%20s", "https:\\\\meet.halcyra.com\\r s" },
        { "https://meet.halcyra.com", "https://meet.halcyra.com" },
        { "about:blank%20x", "about:blank x" },
    };

    for (const auto& [raw, sent] : cases)
    {
        host.url = raw;
        EXPECT_EQ (plugin->getBrowserURL(), juce::String (sent)) << raw;

        if (plugin->IsAllowedDomain())
            EXPECT_EQ (VelmoWebPlugin::PluginConfig::hostOfAddress (plugin->getBrowserURL()), "meet.halcyra.com")
                << raw;
    }
}

TEST (AddressUnescaping, UnescapesAsBothHostsDo)
{
    const std::pair<const char*, const char*> cases[] = {
        { "", "" },
        { "https://h.example/plain", "https://h.example/plain" },
        { "a%20b+c", "a b c" },
        { "caf%C3%A9", "caf\xc3\xa9" },
        { "caf%c3%a9", "caf\xc3\xa9" },
        { "%41%4a%4A", "AJJ" },
        { "%2f%2F%6f%4F", "//oO" },
        // Every letter digit in both cases, in the first place of a pair.
        { "%e2%82%ac%E2%82%AC", "\xe2\x82\xac\xe2\x82\xac" },
        { "%d0%b1%D0%B1", "\xd0\xb1\xd0\xb1" },
        { "%ef%bf%bd%EF%BF%BD", "\xef\xbf\xbd\xef\xbf\xbd" },
        { "%2x1", "\x02"
                  "1" },  // the one hexadecimal digit among the two characters
        { "x%zz!", "x" }, // no digit gives the byte 0, which ends the text
        { "x%00y", "x" }, // a zero byte ends the text
        // At the end of the text only what is there is read, never a character past it.
        { "ab%", "ab" },
        { "ab%4", "ab\x04" },
        { "ab%41", "abA" },
        { "%", "" },
    };

    for (const auto& [escaped, expected] : cases)
        EXPECT_EQ (BrowserHostQueries::unescapeAddress (escaped), juce::String::fromUTF8 (expected)) << escaped;

    // Every hexadecimal digit in both cases, in the second place of a pair: "%4" + digit is 0x40 + its value.
    for (auto* digits : { "0123456789abcdef", "0123456789ABCDEF" })
        for (int value = 0; value < 16; ++value)
            EXPECT_EQ (BrowserHostQueries::unescapeAddress (juce::String ("%4") + digits[value]),
                       juce::String::charToString ((juce::juce_wchar) (0x40 + value)))
                << digits[value];

    // Characters are taken by their low 8 bits; one whose low 8 bits are zero ends the walk.
    EXPECT_EQ (BrowserHostQueries::unescapeAddress (juce::String::fromUTF8 ("a\xc4\x80"
                                                                            "b")),
               "a");
}

TEST_F (DomainWhitelistTest, EachCheckIsLogged)
{
    HostedPlugin plugin (&host);
    host.url = "https://app.velmo-calling.net/call";
    log.clear();

    EXPECT_TRUE (plugin->IsAllowedDomain());
    EXPECT_EQ (log.messages ("TRACE"),
               (std::vector<std::string> {
                   "Plugin: Browser URL: https://app.velmo-calling.net/call",
                   "Plugin: Checking app.velmo-calling.net against the config whitelist",
                   "Plugin: Checking allowed domain *.halcyra.com against app.velmo-calling.net",
                   "Plugin: Boundry check on app.velmo-calling.net",
                   "Plugin: Checking allowed domain *.velmo-calling.net against app.velmo-calling.net",
                   "Plugin: Boundry check on app.velmo-calling.net",
                   "Plugin: Success on * domain for: app.velmo-calling.net",
               }));

    // Both checks open scope traces named after themselves.
    for (auto* scope : { "\t(VelmoWebPlugin::IsAllowedDomain:", "\t(VelmoWebPlugin::PluginConfig::IsAllowedDomain:" })
        EXPECT_TRUE (log.lines().joinIntoString ("\n").contains (juce::String ("SCOPE: \t\tEnter: ") + scope)) << scope;

    host.url = "https://connect.velmo.com:9000/";
    log.clear();
    EXPECT_TRUE (plugin->IsAllowedDomain());
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Checking allowed domain connect.velmo.com against connect.velmo.com"));
    EXPECT_TRUE (log.contains ("TRACE", "Plugin: Successful exact match on: connect.velmo.com"));
}

TEST_F (DomainWhitelistTest, NoConfigurationOrAnEmptyListRefusesEverything)
{
    HostedPlugin plugin (&host);
    EXPECT_TRUE (plugin->IsAllowedDomain());

    plugin->Deinitialize();
    EXPECT_FALSE (plugin->IsAllowedDomain());

    VelmoWebPlugin::PluginConfig config;
    config.allowedDomains.clear();
    EXPECT_FALSE (config.IsAllowedDomain ("meet.halcyra.com"));
}

TEST_F (DomainWhitelistTest, EntriesAreComparedByTheirHostAndWildcardsByTheirText)
{
    VelmoWebPlugin::PluginConfig config;
    config.allowedDomains.clearQuick();

    // A wildcard inside an address: its host is compared whole, and the suffix after "*" is taken
    // from the entry text, which ends with "/": no host ends with it.
    config.allowedDomains.add ("https://*.wild.example/");
    EXPECT_FALSE (config.IsAllowedDomain ("a.wild.example"));
    EXPECT_TRUE (config.IsAllowedDomain ("*.wild.example"));

    // An entry without a host of its own is compared whole.
    config.allowedDomains.add ("about:blank");
    EXPECT_TRUE (config.IsAllowedDomain ("about:blank"));
    EXPECT_FALSE (config.IsAllowedDomain (""));
}

TEST_F (DomainWhitelistTest, AStarEntryAcceptsEveryHostEvenNone)
{
    VelmoWebPlugin::PluginConfig config;
    EXPECT_FALSE (config.IsAllowedDomain (""));

    config.allowedDomains.add ("*");
    EXPECT_TRUE (config.IsAllowedDomain (""));
    EXPECT_TRUE (config.IsAllowedDomain ("anything.example"));
}
