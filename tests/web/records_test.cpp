// Web-service addresses, the JSON records and their times, and semantic versions.
#include <gtest/gtest.h>

#include "web/auth_controller.h"
#include "web/config.h"
#include "web/records.h"
#include "web/semver.h"
#include "web/url.h"

namespace {

using web::Json;

// A scheme is optional and http passes here; the https-only rule lives in ParseUrl. A port must
// lie in 1..65535, and user info, empty labels, labels starting with a hyphen, and spaces are
// refused.
TEST(Addresses, ServerChecksOfTheLogin) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"vantaret.example.com", true},
      {"https://vantaret.example.com", true},
      {"https://vantaret.example.com:8443/base", true},
      {"localhost:8443", true},
      {"http://10.0.0.1", true},  // a valid address; the https rule is checked apart
      {"https://[::1]:8443", true},
      {"", false},
      {"bad host", false},
      {"https://", false},
      {"https://user:pw@example.com", false},
      {"example.com:0", false},
      {"example.com:65536", false},
      {"-example.com", false},
      {"example..com", false},
      {"https://example.com/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::IsValidServer(c.text), c.valid) << c.text;
}

// The domain needs a dot and may not be an IP address or hold "_". The local part may not start
// with a dot, hold "..", or hold spaces.
TEST(Addresses, EmailChecks) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"user@example.com", true},
      {"first.last+tag@mail.example.org", true},
      {"o'neil@example.ie", true},
      {"", false},
      {"user", false},
      {"user@", false},
      {"@example.com", false},
      {"user@localhost", false},
      {"user@@example.com", false},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"us er@example.com", false},
      {"user@exa_mple.com", false},
      {"user@10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(web::IsValidEmail(c.text), c.valid) << c.text;
}

TEST(Addresses, ParsedUrlsAreHttpsOnly) {
  // The host is lowercased and the target keeps the query string.
  web::ParsedUrl u = web::ParseUrl("https://Example.COM:8443/api/slm/devices?page=2");
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(u.host, "example.com");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.target, "/api/slm/devices?page=2");
  EXPECT_EQ(u.Origin(), "https://example.com:8443");
  // An empty path becomes "/" and a missing port becomes 443.
  EXPECT_EQ(web::ParseUrl("https://example.com").target, "/");
  EXPECT_EQ(web::ParseUrl("https://example.com").port, 443);
  EXPECT_EQ(web::ParseUrl("http://example.com/api").err.text(),
            "\"http://example.com/api\": the web service is reached over https only");
  // A missing scheme is an error here, unlike IsValidServer.
  EXPECT_TRUE(web::ParseUrl("example.com/api").err);
}

TEST(Addresses, IdsInPathsAreOneSegment) {
  EXPECT_EQ(web::PathSegment("0b7e6c1a-48f2-4c9e-9d1a-3f1e2b4c5d6e"), "0b7e6c1a-48f2-4c9e-9d1a-3f1e2b4c5d6e");
  // "/", space, "?", "#" and "%" are percent-encoded so an id cannot add segments, a query or a
  // fragment to a path.
  EXPECT_EQ(web::PathSegment("../../accounts/logout"), "..%2F..%2Faccounts%2Flogout");
  EXPECT_EQ(web::PathSegment("a b?c#d%"), "a%20b%3Fc%23d%25");
  // ".." alone is fully encoded; dots inside other text, as in "v1.2", stay as they are.
  EXPECT_EQ(web::PathSegment(".."), "%2E%2E");
  EXPECT_EQ(web::PathSegment("v1.2"), "v1.2");
}

TEST(Addresses, RestConfigAddresses) {
  config::RestConfig cfg;
  // With no Server set, the default address is used.
  EXPECT_EQ(cfg.ApiUrl(), std::string(config::kDefaultServerAddr) + "/api");
  const struct {
    std::string server, addr;
  } cases[] = {
      {"vantaret.example.com", "https://vantaret.example.com"},
      {"vantaret.example.com:8443/", "https://vantaret.example.com:8443"},
      {"https://vantaret.example.com/base//", "https://vantaret.example.com/base"},
  };
  for (const auto& c : cases) {
    cfg.Server = c.server;
    EXPECT_EQ(cfg.ServerAddr(), c.addr);
    EXPECT_EQ(cfg.ApiUrl(), c.addr + "/api");
  }
  cfg.Settings.GlobalSettings.OutDirectory = "/data/out/";
  // The trailing slash of the out directory is not doubled.
  EXPECT_EQ(cfg.CredentialsPath(), "/data/out/credentials.yaml");
}

// Year 1 is the zero time. Trailing zeros of a fraction are dropped (".500000" → ".5"), offsets
// are kept, and lowercase t/z are written uppercase. 12:00+02:00 on 2024-05-01 is 10:00 UTC =
// 1714557600.
TEST(Times, FormatAndParse) {
  const struct {
    std::string text;  // as read
    int64_t unix;
    int32_t nanos;
    std::string written;  // as written back
  } cases[] = {
      {"0001-01-01T00:00:00Z", web::Time::kZeroUnix, 0, "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59.123456789Z", 1709251199, 123456789, "2024-02-29T23:59:59.123456789Z"},
      {"2024-05-01T12:00:00.500000+02:00", 1714557600, 500000000, "2024-05-01T12:00:00.5+02:00"},
      {"1969-12-31T23:59:59.9z", -1, 900000000, "1969-12-31T23:59:59.9Z"},
      {"2022-11-30t12:21:00-05:30", 1669830660, 0, "2022-11-30T12:21:00-05:30"},
  };
  for (const auto& c : cases) {
    web::Time t;
    std::string why;
    ASSERT_TRUE(web::Time::Parse(c.text, t, why)) << c.text << ": " << why;
    EXPECT_EQ(t.unix, c.unix) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
    EXPECT_EQ(t.Format(), c.written);
  }
  // Refused: Feb 30, a space separator, no zone, hour 24, an empty fraction, ten fraction digits,
  // a one-digit offset hour, and trailing text.
  for (const std::string bad : {"", "2024-02-30T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                                "2024-01-01T24:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567891Z",
                                "2024-01-01T00:00:00+2:00", "2024-01-01T00:00:00Zjunk"}) {
    web::Time t;
    std::string why;
    EXPECT_FALSE(web::Time::Parse(bad, t, why)) << bad;
  }
  EXPECT_TRUE(web::Time().IsZero());
  EXPECT_EQ(web::Time().Format(), "0001-01-01T00:00:00Z");
  web::Time now = web::Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Now is written in UTC, so it ends with Z.
  EXPECT_EQ(now.Format().back(), 'Z');
}

TEST(Records, SessionMembersInOrder) {
  web::SlmSession s;
  s.Guid = "g";
  s.Definition = "knobs: {}\n";
  s.Attachments = Json::object();
  s.StartsAt.unix = 1700000000;
  s.StartsAt.nanos = 120000000;
  s.DeviceId = "d";
  // Members come out in a fixed order; unset Json members are null and the zero EndsAt is written
  // as year 1. 1700000000 s is 2023-11-14T22:13:20Z, and 120000000 ns is written ".12".
  EXPECT_EQ(web::Dump(web::ToJson(s)),
            R"({"guid":"g","definition":"knobs: {}\n","metadata":null,"inventory":null,"attachments":{},)"
            R"("starts_at":"2023-11-14T22:13:20.12Z","ends_at":"0001-01-01T00:00:00Z","device_id":"d"})");
  // An empty email is left out of the credentials record.
  EXPECT_EQ(web::Dump(web::ToJson(config::Credentials{"pw", ""})), R"({"password":"pw"})");
  EXPECT_EQ(web::Dump(web::ToJson(config::Credentials{"pw", "a@b.co"})), R"({"password":"pw","email":"a@b.co"})");
  EXPECT_EQ(web::Dump(web::ToJson(web::DeviceIdRequest{"sig", {"52:54:00:ab:cd:ef", "10.0.0.5", "box"}})),
            R"({"signature":"sig","props":{"mac":"52:54:00:ab:cd:ef","ip":"10.0.0.5","hostname":"box"}})");
}

TEST(Records, TextThatIsNotUtf8IsReplacedNotThrown) {
  web::SlmSession s;
  s.Definition = std::string("knobs: \xff\xfe\n");
  s.Attachments = Json{{std::string("k\xc3.yaml"), std::string("x\x80")}};
  std::string text;
  ASSERT_NO_THROW(text = web::Dump(web::ToJson(s)));
  // Each invalid byte becomes U+FFFD, so "\xff\xfe" turns into two replacement characters.
  EXPECT_NE(text.find("knobs: \xEF\xBF\xBD\xEF\xBF\xBD\\n"), std::string::npos) << text;
  Json back;
  // ParseJson returns a false error on success.
  EXPECT_FALSE(web::ParseJson(text, back)) << "the text sent is valid JSON";
}

TEST(Records, ReadingAnswers) {
  web::SlmSession s;
  ASSERT_FALSE(web::Decode(R"({"guid":"g","extra":1,"metadata":{"b":1,"a":[1,2]},"starts_at":"2024-01-01T00:00:00Z",)"
                           R"("ends_at":null,"device_id":"d"})",
                           s));
  EXPECT_EQ(s.Guid, "g");
  EXPECT_EQ(s.Definition, "");
  EXPECT_EQ(web::Dump(s.Metadata), R"({"b":1,"a":[1,2]})") << "member order kept";
  EXPECT_TRUE(s.Inventory.is_null());
  EXPECT_TRUE(s.EndsAt.IsZero());
  EXPECT_EQ(s.StartsAt.unix, 1704067200);

  web::DevicesResponse d;
  // A null entry in results is dropped, leaving one device.
  ASSERT_FALSE(
      web::Decode(R"({"count":2,"next":null,"results":[null,{"guid":"g","device_id":"i","signature":"s"}]})", d));
  ASSERT_EQ(d.Results.size(), 1u);
  EXPECT_EQ(d.Results[0].DeviceId, "i");

  const struct {
    std::string body;
    std::string error;
  } bad[] = {
      {R"({"guid":5})", "json: cannot unmarshal number into field \"guid\" of type string"},
      {R"([1])", "json: cannot unmarshal array into SlmSession"},
      {R"({"starts_at":"yesterday"})", "parsing time \"yesterday\" of field \"starts_at\": not an RFC 3339 time"},
      {"", ""},
      {"{", ""},
  };
  for (const auto& c : bad) {
    web::SlmSession out;
    utils::Error err = web::Decode(c.body, out);
    ASSERT_TRUE(err) << c.body;
    // For empty and truncated bodies only the failure is checked, not the text.
    if (!c.error.empty()) {
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

TEST(Records, DeepNestingIsRefused) {
  Json out;
  // 200 levels stay under the limit of 256; 100000 levels are refused with a message.
  EXPECT_FALSE(web::ParseJson(std::string(200, '[') + std::string(200, ']'), out));
  utils::Error err = web::ParseJson(std::string(100000, '[') + std::string(100000, ']'), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: value nested deeper than 256 levels");
  // Brackets inside strings do not count.
  EXPECT_FALSE(web::ParseJson("\"" + std::string(1000, '[') + "\"", out));
}

// The key member is matched in any case. A missing or null key gives an empty key and no error; a
// key of another type, or a body that is not an object, is an error.
TEST(Records, LoginKeyInAnyCase) {
  const struct {
    std::string body;
    std::string key;
    bool error;
  } cases[] = {
      {R"({"key":"t1"})", "t1", false},
      {R"({"Key":"t2"})", "t2", false},
      {R"({"KEY":"t3","other":1})", "t3", false},
      {R"({"token":"t"})", "", false},
      {R"({"key":null})", "", false},
      {R"({"key":5})", "", true},
      {R"("t")", "", true},
  };
  for (const auto& c : cases) {
    std::string key;
    EXPECT_EQ(static_cast<bool>(web::DecodeResponseKey(c.body, key)), c.error) << c.body;
    EXPECT_EQ(key, c.key) << c.body;
  }
}

TEST(Versions, CanonicalFormsAndRanks) {
  const struct {
    std::string v, canonical;
  } forms[] = {
      {"v2.7.0", "v2.7.0"},    {"v2.8", "v2.8.0"},
      {"v2", "v2.0.0"},        {"v2.8.0-beta", "v2.8.0-beta"},
      {"v2.8.0+b5", "v2.8.0"}, {"v2.8.0-rc.1+b5", "v2.8.0-rc.1"},
      {"2.7.0", ""},           {"v", ""},
      {"vv2.8", ""},           {"v02.1.0", ""},
      {"v2.8-beta", ""},       {"v2.8.0-01", ""},
      {"v2.8.0-", ""},         {"v2.7.0.1", ""},
  };
  for (const auto& f : forms) EXPECT_EQ(web::semver::Canonical(f.v), f.canonical) << f.v;

  // Each version ranks below the next.
  const std::vector<std::string> ordered = {"",
                                            "v1.9.9",
                                            "v2.6.9",
                                            "v2.7.0-alpha",
                                            "v2.7.0-alpha.1",
                                            "v2.7.0-alpha.beta",
                                            "v2.7.0-beta.2",
                                            "v2.7.0-beta.11",
                                            "v2.7.0-rc.1",
                                            "v2.7.0",
                                            "v2.7.1",
                                            "v2.8.0-beta",
                                            "v2.10.0",
                                            "v10.0.0"};
  // Every ordered pair is compared both ways. Invalid and empty versions rank lowest, a
  // pre-release ranks below its release, numeric parts compare as numbers (2 < 11), and numeric
  // parts rank below alphanumeric ones.
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(web::semver::Compare(ordered[i], ordered[j]), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
  // An invalid version compares equal to the empty one.
  EXPECT_EQ(web::semver::Compare("junk", ""), 0);
  // Build metadata is ignored when comparing.
  EXPECT_EQ(web::semver::Compare("v2.7.0+a", "v2.7.0+b"), 0);
}

TEST(DeviceSignature, HmacOfTheApplicationIdKeyedWithTheMachineId) {
  EXPECT_EQ(std::string(web::kApplicationId).size(), 17u);
  // Different machine ids give different signatures, each 64 hex digits.
  EXPECT_EQ(web::SignatureFor("0123456789abcdef0123456789abcdef"),
            "33e9f799346955b885e511e37123f3f9d127bcef1c735246f2c0e79ddd7ffd8d");
  EXPECT_EQ(web::SignatureFor("fedcba9876543210fedcba9876543210"),
            "290b9ae86ec3ab4f60dcb892e099c20590740bdd3532ab17589002b918ea6f86");
  // This host: stable from call to call.
  web::Result<std::string> a = web::DeviceSignature(), b = web::DeviceSignature();
  // On a host where no signature can be derived, only the fixed inputs above are checked.
  if (!a.err) {
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.value.size(), 64u);
  }
}

}  // namespace
