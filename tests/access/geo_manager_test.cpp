#include "access/geo_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "access/geo_update_thread.h"
#include "core/base/config.h"
#include "core/net/net_fixture.h"
#include "core/net/tls_setup.h"
#include "support/test_support.h"

namespace {

const std::string kFixtures = std::string(TARVEX_SOURCE_DIR) + "/tests/access/fixtures/";
// The networks of the acceptance table plus the two self-test addresses.
const std::vector<std::string> kNetworks = {"192.0.2.0/24=DE", "198.51.100.0/24=FR", "2001:db8::/32=DE",
                                            "8.8.8.0/24=US", "2001:4860::/32=US"};

class GeoTest : public nettest::LoggedTest {
 protected:
  // A database file holding networks ("net=CC").
  std::string MakeDatabase(const std::string& path, const std::vector<std::string>& networks) {
    std::vector<std::string> args = {kFixtures + "make_geo_db.pl", path};
    args.insert(args.end(), networks.begin(), networks.end());
    const test::RunResult result = test::Run("/usr/bin/perl", args, std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 0) << path;
    return path;
  }

  // A ZIP archive holding the file source as entry.
  void MakeZip(const std::string& archive, const std::string& entry, const std::string& source) {
    const std::string script = "import sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "    z.write(sys.argv[3], sys.argv[2])\n";
    const test::RunResult result =
        test::Run("/usr/bin/python3", {"-c", script, archive, entry, source}, std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 0) << archive;
  }

  std::string Installed(const std::string& directory) { return directory + "/" + kGeoDatabaseFileName; }
  std::string VersionFile(const std::string& directory) { return directory + "/" + kGeoVersionFileName; }
};

TEST_F(GeoTest, OpensWithItsVersionFileOnly) {
  const std::string cache = dir_.File("cache");
  ASSERT_TRUE(nettest::RunShell("mkdir -p " + cache));
  MakeDatabase(Installed(cache), kNetworks);
  {
    GeoManager geo(cache);
    EXPECT_EQ(geo.GetVersion(), "");
    EXPECT_EQ(geo.GetCountryCode("192.0.2.7"), "");
  }
  test::WriteFile(VersionFile(cache), " 20231201\t\r\n");
  GeoManager geo(cache);
  EXPECT_EQ(geo.GetVersion(), "20231201");
  struct Case {
    const char* address;
    const char* country;
  };
  const Case cases[] = {{"192.0.2.7", "DE"},   {"198.51.100.7", "FR"}, {"2001:db8::7", "DE"},
                        {"203.0.113.9", ""},   {"not an address", ""},
                        {"2001:db9::1", ""}};
  for (const Case& c : cases) EXPECT_EQ(geo.GetCountryCode(c.address), c.country) << c.address;
  EXPECT_TRUE(Logged("opened GeoIP database='" + Installed(cache) + "' version='20231201'"));
  EXPECT_TRUE(Logged("MMDB_lookup_string ip='not an address' gai_error="));
}

TEST_F(GeoTest, ReloadInstallsOnlyADatabaseThatPassesItsSelfTest) {
  const std::string cache = dir_.File("cache");
  ASSERT_TRUE(nettest::RunShell("mkdir -p " + cache));
  MakeDatabase(Installed(cache), kNetworks);
  test::WriteFile(VersionFile(cache), "1\n");
  GeoManager geo(cache);

  // Not a database; no IPv4 self-test answer: the old one stays.
  test::WriteFile(cache + "/junk.mmdb", "not a database");
  EXPECT_FALSE(geo.Reload(cache + "/junk.mmdb", "2"));
  EXPECT_TRUE(Logged("failed to open GeoIP database '" + cache + "/junk.mmdb' status="));
  MakeDatabase(cache + "/no4.mmdb", {"192.0.2.0/24=AT", "2001:4860::/32=US"});
  EXPECT_FALSE(geo.Reload(cache + "/no4.mmdb", "2"));
  EXPECT_TRUE(Logged("failed to detect country code for '8.8.8.8'"));
  EXPECT_EQ(geo.GetVersion(), "1");
  EXPECT_EQ(geo.GetCountryCode("192.0.2.7"), "DE");
  EXPECT_EQ(test::ReadFile(VersionFile(cache)), "1\n");

  // Without the IPv6 answer the test still passes (with an error line).
  MakeDatabase(cache + "/new.mmdb", {"192.0.2.0/24=AT", "8.8.8.0/24=US"});
  EXPECT_TRUE(geo.Reload(cache + "/new.mmdb", "2"));
  EXPECT_TRUE(Logged("failed to detect country code for '2001:4860:4860::8888'"));
  EXPECT_TRUE(Logged("opened GeoIP database '" + cache + "/new.mmdb'"));
  EXPECT_EQ(geo.GetVersion(), "2");
  EXPECT_EQ(geo.GetCountryCode("192.0.2.7"), "AT");
  EXPECT_EQ(test::ReadFile(VersionFile(cache)), "2");
  EXPECT_FALSE(test::FileExists(cache + "/new.mmdb"));
}

TEST_F(GeoTest, ExtractFileFromZip) {
  const std::string db = MakeDatabase(dir_.File("db.mmdb"), kNetworks);
  MakeZip(dir_.File("good.jar"), kGeoDatabaseFileName, db);
  MakeZip(dir_.File("other.jar"), "README", db);
  test::WriteFile(dir_.File("plain.jar"), "not a zip");
  EXPECT_TRUE(ExtractFileFromZip(dir_.File("good.jar"), kGeoDatabaseFileName, dir_.File("out.mmdb")));
  EXPECT_EQ(test::ReadFile(dir_.File("out.mmdb")), test::ReadFile(db));
  EXPECT_TRUE(Logged("read 'GeoLite2-Country.mmdb' file from '" + dir_.File("good.jar") + "'"));
  EXPECT_FALSE(ExtractFileFromZip(dir_.File("other.jar"), kGeoDatabaseFileName, dir_.File("out2.mmdb")));
  EXPECT_TRUE(Logged("failed to find 'GeoLite2-Country.mmdb' in '" + dir_.File("other.jar") + "'"));
  EXPECT_FALSE(ExtractFileFromZip(dir_.File("plain.jar"), kGeoDatabaseFileName, dir_.File("out3.mmdb")));
  EXPECT_TRUE(Logged("failed to open GeoIP database archive '" + dir_.File("plain.jar") + "' error="));
  EXPECT_FALSE(test::FileExists(dir_.File("out2.mmdb")));

  // An entry that claims more than 64 MiB is not read into memory.
  ASSERT_TRUE(nettest::RunShell("head -c 67108865 /dev/zero > " + dir_.File("big")));
  MakeZip(dir_.File("big.jar"), kGeoDatabaseFileName, dir_.File("big"));
  EXPECT_FALSE(ExtractFileFromZip(dir_.File("big.jar"), kGeoDatabaseFileName, dir_.File("out4.mmdb")));
  EXPECT_FALSE(test::FileExists(dir_.File("out4.mmdb")));
}

TEST(GeoVersion, Names) {
  for (const char* good : {"20240101", "a.b_c-D9", "x"}) EXPECT_TRUE(IsValidGeoVersion(good)) << good;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "a%2F", "a\\b"}) {
    EXPECT_FALSE(IsValidGeoVersion(bad)) << bad;
  }
  EXPECT_TRUE(IsValidGeoVersion(std::string(64, 'a')));
  EXPECT_FALSE(IsValidGeoVersion(std::string(65, 'a')));
}

// The panel's geo service over HTTPS: a python stub with a certificate of
// the test CA, trusted through SSL_CERT_FILE.
class GeoUpdateTest : public GeoTest {
 protected:
  void SetUp() override {
    Utils::InitSslExDataIndex();
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("ca"), "Tarvex Test CA", ""));
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("srv"), "localhost", "DNS:localhost,IP:127.0.0.1", dir_.File("ca")));
    ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "other.test", "DNS:other.test", dir_.File("ca")));
    setenv("SSL_CERT_FILE", dir_.File("ca.crt").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    cache_ = dir_.File("cache");
    panel_ = dir_.File("panel");
    ASSERT_TRUE(nettest::RunShell("mkdir -p " + cache_ + " " + panel_ + "/geoip"));
  }

  // Starts the stub with the certificate prefix and points the panel
  // settings at it.
  void StartPanel(const std::string& certificate = "srv") {
    const std::string port_file = dir_.File("port");
    stub_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{kFixtures + "geo_panel_stub.py", "--dir", panel_, "--cert",
                                                     dir_.File(certificate + ".crt"), "--key",
                                                     dir_.File(certificate + ".key"), "--port-file", port_file});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }));
    LoadConfig("panel_domain = localhost\npanel_port = " + test::ReadFile(port_file) + "\ncache_path = " + cache_ +
               "\n");
  }

  void Offer(const std::string& version, const std::string& archive_source) {
    test::WriteFile(panel_ + "/geoip/version-geo2", version + "\n");
    if (!archive_source.empty()) {
      MakeZip(panel_ + "/geoip/volmarek-geoip-" + version + ".jar", kGeoDatabaseFileName, archive_source);
    }
  }

  std::string Requests() { return test::FileExists(panel_ + "/requests.log") ? test::ReadFile(panel_ + "/requests.log") : ""; }

  std::string cache_;
  std::string panel_;
  std::unique_ptr<test::ChildProcess> stub_;
};

TEST_F(GeoUpdateTest, InstallsTheOfferedVersionOnce) {
  Offer("20240101", MakeDatabase(dir_.File("db.mmdb"), kNetworks));
  StartPanel();
  {
    GeoManager geo(cache_);
    GeoDBUpdateThread::CheckForUpdate(geo);
    EXPECT_EQ(geo.GetVersion(), "20240101");
    EXPECT_EQ(geo.GetCountryCode("198.51.100.7"), "FR");
  }
  EXPECT_TRUE(Logged("checking for GeoIP datebase update"));
  EXPECT_TRUE(Logged("geoip db available version='20240101' current version=''"));
  EXPECT_TRUE(Logged("opened GeoIP database='" + Installed(cache_) + "' version='20240101'"));
  EXPECT_EQ(test::ReadFile(VersionFile(cache_)), "20240101");
  EXPECT_EQ(Requests(), "/geoip/version-geo2\n/geoip/volmarek-geoip-20240101.jar\n");
  // Nothing of the download is left in the cache directory.
  EXPECT_EQ(test::Run("/bin/ls", {cache_}).output, "GeoLite2-Country.mmdb\nGeoLite2-Country.mmdb.version\n");

  // After a restart the same version downloads nothing.
  GeoManager restarted(cache_);
  GeoDBUpdateThread::CheckForUpdate(restarted);
  EXPECT_TRUE(Logged("geoip db available version='20240101' current version='20240101'"));
  EXPECT_EQ(Requests(), "/geoip/version-geo2\n/geoip/volmarek-geoip-20240101.jar\n/geoip/version-geo2\n");
}

TEST_F(GeoUpdateTest, FailedDownloadsKeepTheInstalledDatabase) {
  MakeDatabase(Installed(cache_), kNetworks);
  test::WriteFile(VersionFile(cache_), "1");
  const std::string installed = test::ReadFile(Installed(cache_));
  StartPanel();
  GeoManager geo(cache_);

  // An archive without the database.
  test::WriteFile(panel_ + "/geoip/version-geo2", "2\n");
  MakeZip(panel_ + "/geoip/volmarek-geoip-2.jar", "README", Installed(cache_));
  GeoDBUpdateThread::CheckForUpdate(geo);
  EXPECT_TRUE(Logged("failed to find 'GeoLite2-Country.mmdb' in '"));
  // A database without the IPv4 self-test address.
  Offer("3", MakeDatabase(dir_.File("no4.mmdb"), {"192.0.2.0/24=AT"}));
  GeoDBUpdateThread::CheckForUpdate(geo);
  EXPECT_TRUE(Logged("failed to detect country code for '8.8.8.8'"));
  // No archive at all (404).
  Offer("4", "");
  GeoDBUpdateThread::CheckForUpdate(geo);
  EXPECT_TRUE(Logged("geoip db available version='4' current version='1'"));
  // A version that would leave the request path and the directory.
  test::WriteFile(panel_ + "/geoip/version-geo2", "../x\n");
  GeoDBUpdateThread::CheckForUpdate(geo);
  EXPECT_TRUE(Logged("invalid GeoIP database version='../x'"));

  EXPECT_EQ(Requests(),
            "/geoip/version-geo2\n/geoip/volmarek-geoip-2.jar\n/geoip/version-geo2\n/geoip/volmarek-geoip-3.jar\n"
            "/geoip/version-geo2\n/geoip/volmarek-geoip-4.jar\n/geoip/version-geo2\n");
  EXPECT_EQ(geo.GetVersion(), "1");
  EXPECT_EQ(geo.GetCountryCode("192.0.2.7"), "DE");
  EXPECT_EQ(test::ReadFile(Installed(cache_)), installed);
  EXPECT_EQ(test::ReadFile(VersionFile(cache_)), "1");
  EXPECT_EQ(test::Run("/bin/ls", {cache_}).output, "GeoLite2-Country.mmdb\nGeoLite2-Country.mmdb.version\n");
}

TEST_F(GeoUpdateTest, APanelWithAnotherNamesCertificateIsNotTrusted) {
  Offer("20240101", MakeDatabase(dir_.File("db.mmdb"), kNetworks));
  StartPanel("other");
  GeoManager geo(cache_);
  GeoDBUpdateThread::CheckForUpdate(geo);
  EXPECT_EQ(geo.GetVersion(), "");
  EXPECT_FALSE(test::FileExists(Installed(cache_)));
  EXPECT_TRUE(Logged("certificate verification failed"));
  EXPECT_EQ(Requests(), "");
}

}  // namespace
