// yonder-secrets.json: the byte-exact layout, the stored names, refusing to
// overwrite a file it can't read, and key fingerprints.
#include "vorn/yonder_runtime/state/secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "state_fixture.hpp"
#include "vorn/base/hex.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TestDir;
using testing::write_file;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Secrets : ::testing::Test {
  TestDir dir;
  std::string path = dir / "data/yonder-secrets.json";
  std::vector<std::string> logged;
  FileSecretStore store{path, [this](const std::string& line) { logged.push_back(line); }};
};

TEST_F(Secrets, LayoutIsByteExact) {
  ASSERT_TRUE(store.put("share-pin:Z", bytes("1234")));
  ASSERT_TRUE(store.put("identity", bytes("\x01\x02\x03")));
  ASSERT_TRUE(store.put("pair:p\"1", bytes("")));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"pair:p\\\"1\": \"\",\n"
            "  \"share-pin:Z\": \"MTIzNA==\",\n"
            "  \"sign\": \"AQID\"\n"
            "}\n");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(store.get("identity"), bytes("\x01\x02\x03"));
  EXPECT_EQ(store.get("sign"), store.get("identity"));
  EXPECT_EQ(store.get("pair:p\"1"), Bytes{});
  EXPECT_FALSE(store.get("pair:other"));

  for (const char* name : {"identity", "pair:p\"1", "share-pin:Z"}) ASSERT_TRUE(store.put(name, std::nullopt));
  EXPECT_EQ(read_file(path), "{}\n");
  // Removing what is not there still writes the file.
  std::filesystem::remove(path);
  EXPECT_TRUE(store.put("absent", std::nullopt));
  EXPECT_EQ(read_file(path), "{}\n");
}

TEST_F(Secrets, LoadingIsLenientAboutLayoutStrictAboutValues) {
  std::filesystem::create_directories(dir / "data");
  write_file(path, " {\"a\":\"QQ==\",\"b\":\"QQ\",\"a\":\"Qg==\",\"c\":\"Q-==\"}\r\n");
  EXPECT_EQ(store.get("a"), bytes("B"));  // the later member wins
  EXPECT_FALSE(store.get("b"));           // padding lost
  EXPECT_FALSE(store.get("c"));           // URL-safe alphabet
  EXPECT_EQ(store.lookup("b").state, SecretState::Undecodable);
  EXPECT_EQ(store.lookup("zz").state, SecretState::Absent);
  ASSERT_TRUE(store.put("d", bytes("x")));
  EXPECT_EQ(read_file(path), "{\n  \"a\": \"Qg==\",\n  \"b\": \"QQ\",\n  \"c\": \"Q-==\",\n  \"d\": \"eA==\"\n}\n");
}

TEST_F(Secrets, UnreadableFileIsNeverOverwritten) {
  std::filesystem::create_directories(dir / "data");
  const std::string corrupt[] = {"", "{\"sign\":\"AQID\"", "{\"sign\":1}", "[\"sign\"]", "{\"sign\":\"AQID\"} {}",
                                 "\"c2VjcmV0\""};
  for (const auto& text : corrupt) {
    write_file(path, text);
    logged.clear();
    EXPECT_EQ(store.lookup("identity").state, SecretState::Unreadable) << text;
    EXPECT_FALSE(store.get("identity")) << text;
    EXPECT_FALSE(store.put("identity", bytes("new"))) << text;
    EXPECT_FALSE(store.put("identity", std::nullopt)) << text;
    EXPECT_EQ(read_file(path), text);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find(path), std::string::npos) << logged[0];
    // The content itself never reaches the log.
    EXPECT_EQ(logged[0].find("c2VjcmV0"), std::string::npos) << logged[0];
  }
  // A directory in the file's place reads as unreadable, not absent.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(store.lookup("identity").state, SecretState::Unreadable);
  EXPECT_FALSE(store.put("identity", bytes("new")));
}

TEST_F(Secrets, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(store.put("a", bytes("1")));
  std::string before = read_file(path);
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_FALSE(store.put("b", bytes("2")));
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(logged.empty());
  std::filesystem::remove(path + ".tmp");
  // A stale temporary file with wide bits is truncated and narrowed.
  write_file(path + ".tmp", "stale stale stale");
  std::filesystem::permissions(path + ".tmp", std::filesystem::perms::all);
  ASSERT_TRUE(store.put("b", bytes("2")));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(store.get("a"), bytes("1"));
}

TEST_F(Secrets, ParentThatIsAFileFailsThePut) {
  write_file(dir / "data", "not a directory");
  EXPECT_FALSE(store.put("a", bytes("1")));
}

TEST(SecretsPaths, TemporaryName) {
  EXPECT_EQ(secrets_temp_path("/d/yonder-secrets.json"), "/d/yonder-secrets.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d/secrets"), "/d/secrets.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d.x/secrets"), "/d.x/secrets.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d/a.b"), "/d/a.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d/.hidden"), "/d/.hidden.json.tmp");
}

TEST_F(Secrets, ThreadsSeeEachOthersPuts) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(store.put("k" + std::to_string(t * 10 + i), bytes("v")));
    });
  for (auto& th : threads) th.join();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(store.get("k" + std::to_string(i))) << i;
}

TEST(KeyFingerprint, Vectors) {
  struct Case {
    const char* key_hex;
    const char* fingerprint;
  };
  // Digests computed with an independent SHA-256 (Python's hashlib).
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "SHA256:Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "SHA256:Yw3NKWbEM2aRElRIu7JbT_QSpJxzLbLIq8G4WBvXEN0"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "SHA256:r5YTdg9yY1-9tEpaCmPDnxKvMPlQpu5clxvhiOicQFE"},
  };
  for (const auto& c : cases) {
    Key32 key{};
    auto raw = *from_hex(c.key_hex);
    std::copy(raw.begin(), raw.end(), key.begin());
    std::string fp = key_fingerprint(key);
    EXPECT_EQ(fp, c.fingerprint);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(fp.find_first_of("=+/"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::yonder_runtime
