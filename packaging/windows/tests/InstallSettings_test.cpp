// What the installer writes from its properties, read back by the programs that use it: the
// updater's configuration by the updater's own loader, the public key by its signature check.
#include "InstallSettings.h"

#include <gtest/gtest.h>

#include "KNException.h"
#include "KNTestTempDir.h"
#include "PackageSignature.h"
#include "globals.h"

namespace kn::setup {
namespace {

using test::TempDir;
using namespace std::string_literals;

// Made with: openssl genpkey -algorithm ed25519 | openssl pkey -pubout
constexpr const char* kKeyLine = "MCowBQYDK2VwAyEANYsYfL3VphiKh+oZEIieMp3gC9hhNiWhZwjSKJCkKSg=";
constexpr const char* kKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEANYsYfL3VphiKh+oZEIieMp3gC9hhNiWhZwjSKJCkKSg=\n"
    "-----END PUBLIC KEY-----\n";

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(InstallSettings, EndpointUrlReplacesTheFirstUrlLineAndKeepsTheRest) {
  struct Case {
    std::string before;
    const char* after;
  } cases[] = {
      {"", "url=https://p.example\r\n"},
      {"endpoint=https://old\r\n", "endpoint=https://old\r\nurl=https://p.example\r\n"},
      {"URL=http://old\nurl=http://second\n", "url=https://p.example\r\nurl=http://second\r\n"},
      {"\xEF\xBB\xBF# note\r\nurl=\r\n", "# note\r\nurl=https://p.example\r\n"},
      // UTF-16LE, as Notepad saves "Unicode"
      {"\xFF\xFE"
       "e\0=\0x\0\r\0\n\0"s,
       "e=x\r\nurl=https://p.example\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.after, endpointWithUrl(c.before, "https://p.example")) << c.before;
}

TEST(InstallSettings, AnythingButAServerUrlIsRefusedWithThePropertyNamed) {
  for (const char* bad : {"ftp://p.example", "p.example", "http://a b", "https://p\r\nendpoint=x"}) {
    EXPECT_EQ("URL is not an http or https URL: " + std::string(bad),
              thrown([&] { endpointWithUrl("", bad); }));
    EXPECT_EQ("UPDATEURL is not an http or https URL: " + std::string(bad),
              thrown([&] { updaterConfigWith("", bad, ""); }));
  }
}

TEST(InstallSettings, TheUpdaterLoadsItsDefaultAndWrittenConfigurations) {
  TempDir dir;
  const std::string file = dir.path() + "/svcupdater.execonfig";

  test::writeBytes(file, updaterConfigWith("", "", ""));
  TUpdaterConfig plain = TUpdaterConfig::load(file);
  EXPECT_EQ("KestraneUpdater", plain.name());
  ASSERT_EQ(1u, plain.monitoredApps().size());
  EXPECT_EQ("auditagent.exe", plain.monitoredApps()[0].first);
  EXPECT_EQ("ZARODIRazev", plain.getAppConfig("auditagent.exe").value("service", ""));
  EXPECT_EQ("", plain.updateUrl());
  EXPECT_EQ("", plain.publicKeyPath());

  test::writeBytes(file, updaterConfigWith("", "https://u.example/k/", kPublicKeyFile));
  TUpdaterConfig set = TUpdaterConfig::load(file);
  EXPECT_EQ("https://u.example/k/", set.updateUrl());
  EXPECT_EQ(dir.path() + "/" + kPublicKeyFile, set.publicKeyPath());
  EXPECT_EQ(1u, set.monitoredApps().size());
}

TEST(InstallSettings, AnAdministratorsConfigurationKeepsItsMembersAndIsLeftAloneWithoutProperties) {
  const std::string edited =
      "// ours\n{ \"name\": \"kSU_site\", \"descr\": \"d\", \"updateurl\": \"https://old/\",\n"
      "  \"services\": [ { \"exe\": \"a.exe\", \"appid\": \"a\", \"interval\": 5 } ], \"extra\": [1, 2] }\n";
  EXPECT_EQ(edited, updaterConfigWith(edited, "", ""));

  const nlohmann::json written = nlohmann::json::parse(updaterConfigWith(edited, "https://new/", ""));
  EXPECT_EQ("https://new/", written["updateurl"]);
  EXPECT_EQ("kSU_site", written["name"]);
  EXPECT_EQ(nlohmann::json::parse("[1, 2]"), written["extra"]);
  EXPECT_EQ(5, written["services"][0]["interval"]);
  EXPECT_FALSE(written.contains("publickey"));
}

TEST(InstallSettings, AConfigurationTheUpdaterCouldNotReadIsNotOverwritten) {
  for (const char* broken : {"{ \"name\": ", "[1]", "not json"})
    EXPECT_EQ("the updater's configuration is not a JSON object; correct or remove it, then install again",
              thrown([&] { updaterConfigWith(broken, "https://u/", ""); }))
        << broken;
}

TEST(InstallSettings, APublicKeyGivenEitherWayIsWrittenAsThePemTheUpdaterAccepts) {
  EXPECT_TRUE(isInlinePublicKey(kKeyLine));
  EXPECT_FALSE(isInlinePublicKey("C:\\keys\\publisher.pub"));
  EXPECT_FALSE(isInlinePublicKey(std::string(kKeyLine) + "A"));

  EXPECT_EQ(kKeyPem, ed25519PublicKeyPem(kKeyLine));
  // As openssl writes it, and as an editor on Windows saves it.
  EXPECT_EQ(kKeyPem, ed25519PublicKeyPem(kKeyPem));
  EXPECT_EQ(kKeyPem, ed25519PublicKeyPem("-----BEGIN PUBLIC KEY-----\r\nMCowBQYDK2VwAyEANYsYfL3VphiKh+oZ\r\n"
                                         "EIieMp3gC9hhNiWhZwjSKJCkKSg=\r\n-----END PUBLIC KEY-----\r\n"));

  TempDir dir;
  test::writeBytes(dir.path() + "/publisher.pub", ed25519PublicKeyPem(kKeyLine));
  EXPECT_EQ(kKeyPem, loadPublicKey(dir.path() + "/publisher.pub"));
}

TEST(InstallSettings, AnythingButOneEd25519PublicKeyIsRefused) {
  struct Case {
    std::string value;
    const char* message;
  } cases[] = {
      // openssl genpkey -algorithm x25519 | openssl pkey -pubout: the same size, another algorithm
      {"MCowBQYDK2VuAyEATgiNuV3xGUSCC5ik8CnJ17dRrIheuPKYC97LnQAjvHI=",
       "the public key is not an Ed25519 public key"},
      {"MCowBQYDK2VwAyEANYsYfL3VphiKh+oZEIieMp3gC9hhNiWhZwjSKJCk",
       "the public key is not an Ed25519 public key"},
      {"not base64 at all!", "the public key is not Base64 text"},
      {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n",
       "the PEM text holds no public key (\"-----BEGIN PUBLIC KEY-----\")"},
      {std::string(kKeyPem) + kKeyPem, "the public key's PEM text holds more than one key"},
      {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEANYsYfL3VphiKh+oZEIieMp3gC9hhNiWhZwjSKJCkKSg=\n",
       "the public key's PEM text has no end line"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, thrown([&] { ed25519PublicKeyPem(c.value); })) << c.value;
}

}  // namespace
}  // namespace kn::setup
