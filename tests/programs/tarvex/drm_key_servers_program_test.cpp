// Widevine, VCAS (VEI and CEI) and KeyOS key servers with the real server:
// the python3 stand-in tests/drm/key_service_stub.py on a run-time port,
// ffmpeg publishing, curl and ffmpeg reading the protected outputs.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drm_program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

const char kStub[] = "/tests/drm/key_service_stub.py";
const std::string kSigningKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSigningIv = "0f0e0d0c0b0a09080706050403020100";

// Reads a Widevine request body: prints the decoded request, then "sig-ok"
// when the signature is the AES-256-CBC encryption of its SHA-1 under the
// key and IV given.
const char* kWidevineCheck = R"PY(
import base64, hashlib, json, re, sys
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
body = open(sys.argv[1], 'rb').read().decode()
match = re.fullmatch(r'\{"request": "([^"]+)","signature": "([^"]+)", "signer": "tarvex" \}', body)
if not match:
    print('envelope: ' + body)
    sys.exit(0)
envelope = json.loads(body)
request = base64.b64decode(envelope['request'])
decryptor = Cipher(algorithms.AES(bytes.fromhex(sys.argv[2])), modes.CBC(bytes.fromhex(sys.argv[3]))).decryptor()
clear = decryptor.update(base64.b64decode(envelope['signature'])) + decryptor.finalize()
unpadder = padding.PKCS7(128).unpadder()
digest = unpadder.update(clear) + unpadder.finalize()
sys.stdout.write(request.decode())
print('sig-ok' if digest == hashlib.sha1(request).digest() else 'sig-bad')
)PY";

// The number of pssh boxes inside the moof boxes of the files given.
const char* kMoofPssh = R"PY(
import struct, sys
count = 0
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    def boxes(start, end):
        pos = start
        while pos + 8 <= end:
            size, kind = struct.unpack('>I4s', data[pos:pos + 8])
            if size < 8:
                return
            yield kind.decode('latin-1'), pos + 8, pos + size
            pos += size
    for kind, s, e in boxes(0, len(data)):
        if kind == 'moof':
            count += sum(1 for k, _, _ in boxes(s, e) if k == 'pssh')
print(count)
)PY";

class KeyServersTest : public test::DrmProgramTest {
 protected:
  void SetUp() override {
    DrmProgramTest::SetUp();
    keys_ = dir_.File("keys");
    SetMode("wv");
    ASSERT_NO_FATAL_FAILURE(StartStub(kStub, {"serve", "PORT", "LOG", "MODE", keys_}));
  }
  std::string WidevineGroup(const std::string& extra = "") {
    return "drm {\napp = dash\ntype = widevine\nkeyserver = " + KeyServer() +
           "/wv\nwidevine_signer = tarvex\nwidevine_aes_signing_key = " + kSigningKey +
           "\nwidevine_aes_signing_iv = " + kSigningIv + "\n" + extra + "}\n";
  }
  // The decoded request of the stub's n-th request (from 1) and its
  // signature verdict.
  std::string WidevineRequest(int n) {
    const std::string script = test::Script(dir_, "wv.py", kWidevineCheck);
    return test::Run("/usr/bin/python3", {script, stub_log_ + "." + std::to_string(n), kSigningKey, kSigningIv}, 30s)
        .output;
  }
  int MoofPssh(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {test::Script(dir_, "pssh.py", kMoofPssh)};
    args.insert(args.end(), paths.begin(), paths.end());
    return std::atoi(test::Run("/usr/bin/python3", args, 30s).output.c_str());
  }
  void StartLiveHls(const std::string& drm_conf) {
    StartWith(drm_conf, "debug", "live",
              "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"chunk_count\":6}");
  }
  // The chunk list once it lists chunks (empty body otherwise).
  test::HttpAnswer ChunkList(std::chrono::seconds wait = 40s) {
    test::HttpAnswer list;
    test::WaitFor([&] { return (list = Get("/live/s1/chunks.m3u8")).Has("#EXTINF"); }, wait);
    return list;
  }
  // ffmpeg playing the HLS output for 4 s: its exit code and errors.
  std::pair<int, std::string> Play() {
    const std::string errors = dir_.File("play.err");
    const test::RunResult run = test::Run(
        "/bin/sh", {"-c", "ffmpeg -nostdin -v error -i " + base_ + "/live/s1/playlist.m3u8 -t 4 -f null - 2>" + errors},
        90s);
    return {run.exit_code, test::ReadFile(errors)};
  }
  size_t StubRequestsWith(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : StubRequests()) count += line.find(text) != std::string::npos;
    return count;
  }
  std::string keys_;
};

TEST_F(KeyServersTest, WidevineKeysProtectLiveDash) {
  ASSERT_NO_FATAL_FAILURE(StartWith(WidevineGroup(), "debug"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added Widevine key for 'dash/s1' cpi=0 type='SD'"); }, 40s))
      << MainLog();
  const std::vector<std::string> requests = StubRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"method\": \"POST\", \"path\": \"/wv\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"content-type\": \"application/json\""), std::string::npos) << requests[0];
  EXPECT_EQ(WidevineRequest(1),
            "{\n  \"content_id\": \"ZGFzaC9zMQ==\",\n  \"tracks\": [\n    "
            "{\"type\":\"AUDIO\"},{\"type\":\"SD\"},{\"type\":\"HD\"}\n  ],\n  \"drm_types\": [ \"WIDEVINE\" ],\n"
            "  \"policy\": \"\"\n}\nsig-ok\n");

  const std::vector<std::string> paths = WaitForSegments(3);
  ASSERT_EQ(paths.size(), 4u) << MainLog();
  // The 640x360 video track has the SD key (stub: key 0x10 x 16, key id
  // a1 00 ...) and its Widevine pssh.
  EXPECT_EQ(Walk(paths[0]), "schm=cenc tenc=v0 pattern=00 kid=a1000000000000000000000000000000 iv=- "
                            "pssh=edef8ba979d64acea3c827dcd51d21ed\n");
  const Decoded decoded = Decode(paths, "10101010101010101010101010101010");
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.frames, SampleCount(std::vector<std::string>(paths.begin() + 1, paths.end())));
  EXPECT_NE(Decode(paths, "20202020202020202020202020202020").errors, "");
  // Keys, their ids and the signing key never reach a log, nor the reply.
  EXPECT_EQ(SecretsInLogs({"EBAQEBAQEBAQEBAQEBAQEA==", "eyJzdGF0dXMi", "10101010101010101010101010101010",
                           "a1000000000000000000000000000000", "a1000000-0000-0000-0000-000000000000",
                           "oQAAAAAAAAAAAAAAAAAAAA==", kSigningKey, kSigningIv}),
            "");
}

TEST_F(KeyServersTest, WidevineKeysRotate) {
  ASSERT_NO_FATAL_FAILURE(StartWith(WidevineGroup("key_rotation_interval = 30\nkey_count = 2\n"), "debug"));
  ASSERT_TRUE(test::WaitFor([&] { return StubRequests().size() >= 1; }, 30s)) << MainLog();
  const std::string first = WidevineRequest(1);
  std::smatch period;
  ASSERT_TRUE(std::regex_search(first, period, std::regex("\"first_crypto_period_index\": (\\d+),\n"))) << first;
  const unsigned long n = std::stoul(period[1]);
  // The set-up asks for the key_count periods from the current one.
  EXPECT_NE(first.find("\"crypto_period_count\": 2,\n  \"crypto_period_seconds\": 30,\n  \"policy\""),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("sig-ok"), std::string::npos);
  // Once period n + 1 is current, n + 2 is asked for alone.
  ASSERT_TRUE(test::WaitFor([&] { return StubRequests().size() >= 2; }, 45s)) << MainLog();
  const std::string second = WidevineRequest(2);
  EXPECT_NE(second.find("\"first_crypto_period_index\": " + std::to_string(n + 2) +
                        ",\n  \"crypto_period_count\": 1,\n"),
            std::string::npos)
      << second;

  const std::vector<std::string> paths = WaitForSegments(2);
  ASSERT_EQ(paths.size(), 3u) << MainLog();
  // The init segment names no key and carries no pssh; the segments do.
  EXPECT_NE(Walk(paths[0]).find("kid=00000000000000000000000000000000 iv=- pssh=\n"), std::string::npos)
      << Walk(paths[0]);
  EXPECT_EQ(MoofPssh({paths[1]}), 1);
  EXPECT_EQ(MoofPssh({paths[2]}), 1);
  EXPECT_TRUE(Logged("[drm] GetCencInitParams returned empty key/key_id/pssh for 'dash/s1'"));
}

TEST_F(KeyServersTest, VcasVeiKeyUrlReachesThePlayer) {
  SetMode("vei");
  ASSERT_NO_FATAL_FAILURE(StartLiveHls("drm {\napp = live\ntype = vcas_vei\nkeyserver = " + KeyServer() + "\n}\n"));
  const test::HttpAnswer list = ChunkList();
  ASSERT_TRUE(list.Has("#EXTINF")) << MainLog();
  EXPECT_EQ(StubRequestsWith("\"method\": \"GET\", \"path\": \"/CAB/keyfile?r=live/s1&p=0&t=DTV\""), 1u)
      << test::ReadFile(stub_log_);
  // (The list adds the viewer's session to every URI it names.)
  EXPECT_TRUE(list.Has("#EXT-X-KEY:METHOD=AES-128,URI=\"" + KeyServer() + "/key0?r=live/s1&p=0&t=DTV"))
      << list.body;
  const auto [code, errors] = Play();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");
  EXPECT_GE(StubRequestsWith("\"path\": \"/key0?r=live/s1&p=0&t=DTV"), 1u);
  EXPECT_EQ(Get("/live/s1/hls.key").status, 404);
}

TEST_F(KeyServersTest, VcasVeiRefusedKeyRefusesTheChunks) {
  for (const std::string mode : {"vei206", "vei15"}) {
    SCOPED_TRACE(mode);
    SetMode(mode);
    ASSERT_NO_FATAL_FAILURE(
        StartLiveHls("drm {\napp = live\ntype = vcas_vei\nkeyserver = " + KeyServer() + "\n}\n"));
    const std::string first = "VCAS key server url='" + KeyServer() +
                              "/CAB/keyfile?r=live/s1&p=0&t=DTV' gives no key for 'live/s1': ";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(first); }, 40s)) << MainLog();
    EXPECT_TRUE(Logged(first + (mode == "vei206" ? "status 206 body_len=16" : "status 200 body_len=15")));
    // A key that never arrived refuses every chunk: the lists wait (503).
    ASSERT_TRUE(test::WaitFor([&] { return Logged("key pos=0 for 'live' was never updated"); }, 30s)) << MainLog();
    const test::HttpAnswer list = Get("/live/s1/chunks.m3u8", 8s);
    EXPECT_FALSE(list.Has("#EXTINF"));
    EXPECT_EQ(list.status, 503);
    // Asked again while chunks wait, the refusal logged at error once.
    EXPECT_TRUE(test::WaitFor([&] { return StubRequestsWith("/CAB/keyfile") >= 3; }, 20s)) << test::ReadFile(stub_log_);
    EXPECT_EQ(test::CountOccurrences(MainLog(), "E: [drm] VCAS key server url="), 1u) << MainLog();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(30s), 0);
    server_.reset();
    for (auto& publisher : publishers_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    publishers_.clear();
    test::WriteFile(stub_log_, "");
    test::WriteFile(log_ + "/tarvex.log", "");
  }
}

std::string CeiGroup(const std::string& keyserver) {
  return "drm {\napp = live\ntype = vcas\nkeyserver = " + keyserver +
         "\nvcas_site_id = S\nkey_count = 2\nkey_rotation_interval = 60\nvcas_encoder_token = T0k3n\n}\n";
}

TEST_F(KeyServersTest, VcasCeiAssetAndKeysPerPosition) {
  SetMode("cei");
  ASSERT_NO_FATAL_FAILURE(StartLiveHls(CeiGroup(KeyServer())));
  const test::HttpAnswer list = ChunkList();
  ASSERT_TRUE(list.Has("#EXTINF")) << MainLog();
  const std::vector<std::string> requests = StubRequests();
  ASSERT_EQ(requests.size(), 3u) << test::ReadFile(stub_log_);
  EXPECT_NE(requests[0].find("\"method\": \"POST\", \"path\": \"/cei/v2.0/assets?siteId=S\""), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[0].find("\"authorization\": \"T0k3n\""), std::string::npos) << requests[0];
  EXPECT_EQ(test::ReadFile(stub_log_ + ".1"), "{\"createAssetRequest\":{\"assetId\":\"live_s1\",\"assetType\":\"DTV\"}}");
  std::set<std::string> bodies;
  for (int i = 2; i <= 3; ++i) {
    EXPECT_NE(requests[i - 1].find("\"method\": \"POST\", \"path\": \"/cei/v2.0/assets/live_s1/keys?siteId=S\""),
              std::string::npos)
        << requests[i - 1];
    bodies.insert(test::ReadFile(stub_log_ + "." + std::to_string(i)));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{"{\"createKeyRequest\":{\"position\":0}}",
                                           "{\"createKeyRequest\":{\"position\":1}}"}));
  // The first minute's chunks use position 0's key and URL.
  EXPECT_TRUE(list.Has("#EXT-X-KEY:METHOD=AES-128,URI=\"" + KeyServer() + "/key0")) << list.body;
  const auto [code, errors] = Play();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(SecretsInLogs({"T0k3n", "000102030405060708090a0b0c0d0e0f", "101112131415161718191a1b1c1d1e1f"}), "");
}

TEST_F(KeyServersTest, VcasCeiAssetNotCreated) {
  SetMode("cei-empty");
  ASSERT_NO_FATAL_FAILURE(StartLiveHls(CeiGroup(KeyServer())));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return Logged("VCAS key server url='" + KeyServer() +
                      "/cei/v2.0/assets?siteId=S' gives no key for 'live/s1': CreateAsset code='' message=''");
      },
      40s))
      << MainLog();
  EXPECT_FALSE(Get("/live/s1/chunks.m3u8", 8s).Has("#EXTINF"));
  // The asset is asked for again while chunks wait, at the pace of every
  // kind, and nothing else.
  EXPECT_TRUE(test::WaitFor([&] { return StubRequests().size() >= 2; }, 20s)) << MainLog();
  EXPECT_EQ(StubRequestsWith("\"path\": \"/cei/v2.0/assets?siteId=S\""), StubRequests().size());
}

// Widevine and the VCAS kinds against a key server answering 500: asked
// again at the pace of the CPIX kinds (at most every 2 s, never at once),
// one line with the address and the reason at the default level for the
// whole wait, and one when the key comes.
TEST_F(KeyServersTest, FailingKeyServerIsAskedAtItsPaceAndToldOnce) {
  struct Case {
    std::string kind;
    std::string mode;  // the stub's answering mode afterwards
    std::string first;  // the first failure's line, after the URL
    std::string list;
  };
  const Case cases[] = {
      {"Widevine", "wv", "/wv' gives no key for 'dash/s1': status 500;", "dash/s1"},
      {"VCAS", "vei", "/CAB/keyfile?r=live/s1&p=0&t=DTV' gives no key for 'live/s1': status 500;", "live/s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    SetMode("500");
    const size_t asked_before = StubRequests().size();
    if (c.kind == "Widevine") {
      ASSERT_NO_FATAL_FAILURE(StartWith(WidevineGroup(), "info"));
    } else {
      StartWith("drm {\napp = live\ntype = vcas_vei\nkeyserver = " + KeyServer() + "\n}\n", "info", "live",
                "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"chunk_count\":6}");
    }
    const std::string first = "E: [drm] " + c.kind + " key server url='" + KeyServer() + c.first;
    ASSERT_TRUE(test::WaitFor([&] { return Logged(first); }, 40s)) << MainLog();
    const size_t lines_before = test::CountOccurrences(MainLog(), "\n");
    const size_t asked_first = StubRequests().size();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const size_t asked = StubRequests().size() - asked_first;
    RecordProperty("requests_" + c.mode, static_cast<int>(asked));
    EXPECT_GE(asked, 2u);
    EXPECT_LE(asked, static_cast<size_t>(seconds / 2) + 1) << seconds;
    const std::string log = MainLog();
    EXPECT_EQ(test::CountOccurrences(log, "gives no key for '" + c.list + "'"), 1u) << log;
    EXPECT_LE(test::CountOccurrences(log, "\n") - lines_before, 2u) << log;
    SetMode(c.mode);
    EXPECT_TRUE(test::WaitFor([&] { return Logged("[drm] key for '" + c.list + "' arrived after "); }, 30s))
        << MainLog();
    EXPECT_GT(StubRequests().size(), asked_before);
    StopServerAndLog();
  }
}

// KeyOS: user, partner and key-service identities made at test time.
class KeyOsTest : public KeyServersTest {
 protected:
  void SetUp() override {
    KeyServersTest::SetUp();
    ASSERT_EQ(test::Run("/bin/sh", {"-c", "mkdir -p '" + keys_ + "' && cd '" + keys_ +
                                              "' && for n in user partner server; do openssl req -x509 -newkey "
                                              "rsa:2048 -nodes -keyout $n.key -out $n.crt -days 2 -subj /CN=$n "
                                              "2>/dev/null || exit 1; done && echo ok"},
                        60s)
                  .output,
              "ok\n");
    test::WriteFile(conf_ + "/keyos-cpix-signer.pem", test::ReadFile(keys_ + "/server.crt"));
  }
  std::string Group(const std::string& extra = "") {
    return "drm {\napp = dash\ntype = keyos\nkeyserver = " + KeyServer() + "/keyos\nkeyos_user_certificate_file = " +
           keys_ + "/user.crt\nkeyos_user_key_file = " + keys_ + "/user.key\nkeyos_partner_certificate_file = " +
           keys_ + "/partner.crt\nkeyos_partner_key_file = " + keys_ + "/partner.key\n" + extra + "}\n";
  }
  // xmlsec1's verdict on the request with the other signature cut out.
  bool Verifies(const std::string& request, int keep, const std::string& certificate) {
    std::string text = request;
    const size_t first = text.find("<Signature ");
    const size_t second = text.find("<Signature ", first + 1);
    const size_t cut = keep == 0 ? second : first;
    const size_t end = text.find("</Signature>", cut);
    if (first == std::string::npos || second == std::string::npos || end == std::string::npos) return false;
    text.erase(cut, end + 12 - cut);
    const std::string path = dir_.File("request" + std::to_string(keep) + ".xml");
    test::WriteFile(path, text);
    return test::Run("/bin/sh", {"-c", "xmlsec1 --verify --pubkey-cert-pem '" + keys_ + "/" + certificate + "' '" +
                                           path + "' >/dev/null 2>&1 && echo ok"})
               .output == "ok\n";
  }
};

TEST_F(KeyOsTest, SignedRequestAndEncryptedReply) {
  SetMode("keyos");
  ASSERT_NO_FATAL_FAILURE(StartWith(Group()));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added DRM key for 'dash/s1' from KeyOS"); }, 40s))
      << MainLog();
  const std::vector<std::string> requests = StubRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"content-type\": \"application/xml\""), std::string::npos) << requests[0];
  const std::string request = test::ReadFile(stub_log_ + ".1");
  EXPECT_NE(request.find(" name=\"dash/s1\""), std::string::npos) << request;
  EXPECT_TRUE(Verifies(request, 0, "user.crt")) << request;
  EXPECT_TRUE(Verifies(request, 1, "partner.crt")) << request;

  const std::vector<std::string> paths = WaitForSegments(2);
  ASSERT_EQ(paths.size(), 3u) << MainLog();
  EXPECT_NE(Walk(paths[0]).find("kid=112233445566778899aabbccddeeff00 iv=- pssh=edef8ba979d64acea3c827dcd51d21ed"),
            std::string::npos);
  const Decoded decoded = Decode(paths, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.frames, SampleCount(std::vector<std::string>(paths.begin() + 1, paths.end())));
}

TEST_F(KeyOsTest, UnsignedReplyStrictAndLenient) {
  SetMode("keyos-unsigned");
  ASSERT_NO_FATAL_FAILURE(StartWith(Group()));
  // The failure is logged in two lines written one after the other; the second may not be in the file yet
  // when the first is seen.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return Logged("failed to validate CPIX response") &&
               Logged("gives no key for 'dash/s1': response processing failed");
      },
      40s))
      << MainLog();
  EXPECT_FALSE(Logged("[drm] added DRM key"));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(30s), 0);
  server_.reset();
  for (auto& publisher : publishers_) {
    publisher->Signal(SIGKILL);
    publisher->Wait(10s);
  }
  publishers_.clear();

  ASSERT_NO_FATAL_FAILURE(StartWith(Group("keyos_validate_cpix_response = false\n")));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added DRM key for 'dash/s1' from KeyOS"); }, 40s))
      << MainLog();
  EXPECT_TRUE(Logged("CPIX validation failed but skipped"));
  const std::vector<std::string> paths = WaitForSegments(1);
  ASSERT_EQ(paths.size(), 2u) << MainLog();
  EXPECT_EQ(Decode(paths, "00112233445566778899aabbccddeeff").errors, "");
}

}  // namespace
