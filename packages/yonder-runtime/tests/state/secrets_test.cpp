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

// Each test gets its own directory with the store's file in a data subdirectory that does not
// exist yet. Every line the store logs is collected in logged.
struct Secrets : ::testing::Test {
  TestDir dir;
  std::string path = dir / "data/yonder-secrets.json";
  std::vector<std::string> logged;
  FileSecretStore store{path, [this](const std::string& line) { logged.push_back(line); }};
};

TEST_F(Secrets, LayoutIsByteExact) {
  // The first put creates the missing data directory.
  ASSERT_TRUE(store.put("share-pin:Z", bytes("1234")));
  ASSERT_TRUE(store.put("identity", bytes("\x01\x02\x03")));
  ASSERT_TRUE(store.put("pair:p\"1", bytes("")));
  // Members are sorted by name, one per line with a two-space indent. Names are JSON-escaped,
  // values are padded standard base64, and the file ends in a newline. "identity" is written under
  // the name "sign".
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"pair:p\\\"1\": \"\",\n"
            "  \"share-pin:Z\": \"MTIzNA==\",\n"
            "  \"sign\": \"AQID\"\n"
            "}\n");
  // The file is readable and writable by its owner only.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(store.get("identity"), bytes("\x01\x02\x03"));
  // Both names read the same entry.
  EXPECT_EQ(store.get("sign"), store.get("identity"));
  // An empty value is stored and reads back as empty bytes, which is not the same as absent.
  EXPECT_EQ(store.get("pair:p\"1"), Bytes{});
  EXPECT_FALSE(store.get("pair:other"));

  // Putting nothing removes a name, and removing every entry leaves "{}\n".
  for (const char* name : {"identity", "pair:p\"1", "share-pin:Z"}) ASSERT_TRUE(store.put(name, std::nullopt));
  EXPECT_EQ(read_file(path), "{}\n");
  // Removing what is not there still writes the file.
  std::filesystem::remove(path);
  // The file is gone, and the removal still writes a fresh empty object.
  EXPECT_TRUE(store.put("absent", std::nullopt));
  EXPECT_EQ(read_file(path), "{}\n");
}

TEST_F(Secrets, LoadingIsLenientAboutLayoutStrictAboutValues) {
  std::filesystem::create_directories(dir / "data");
  // A leading space, a CRLF ending and a repeated member are accepted. "QQ" has lost its padding,
  // and "Q-==" uses '-', which standard base64 lacks.
  write_file(path, " {\"a\":\"QQ==\",\"b\":\"QQ\",\"a\":\"Qg==\",\"c\":\"Q-==\"}\r\n");
  EXPECT_EQ(store.get("a"), bytes("B"));  // the later member wins
  EXPECT_FALSE(store.get("b"));           // padding lost
  EXPECT_FALSE(store.get("c"));           // URL-safe alphabet
  // lookup tells a present but undecodable value apart from an absent one.
  EXPECT_EQ(store.lookup("b").state, SecretState::Undecodable);
  EXPECT_EQ(store.lookup("zz").state, SecretState::Absent);
  // A put rewrites the file sorted, keeps the undecodable values as written, and keeps only one
  // member for the repeated name.
  ASSERT_TRUE(store.put("d", bytes("x")));
  EXPECT_EQ(read_file(path), "{\n  \"a\": \"Qg==\",\n  \"b\": \"QQ\",\n  \"c\": \"Q-==\",\n  \"d\": \"eA==\"\n}\n");
}

TEST_F(Secrets, UnreadableFileIsNeverOverwritten) {
  std::filesystem::create_directories(dir / "data");
  // Unreadable texts: empty, an unclosed object, a value that is not text, an array, two values in
  // a row, and a bare string.
  const std::string corrupt[] = {"",           "{\"sign\":\"AQID\"",     "{\"sign\":1}",
                                 "[\"sign\"]", "{\"sign\":\"AQID\"} {}", "\"c2VjcmV0\""};
  for (const auto& text : corrupt) {
    write_file(path, text);
    logged.clear();
    EXPECT_EQ(store.lookup("identity").state, SecretState::Unreadable) << text;
    EXPECT_FALSE(store.get("identity")) << text;
    // Neither a put nor a removal may touch such a file.
    EXPECT_FALSE(store.put("identity", bytes("new"))) << text;
    EXPECT_FALSE(store.put("identity", std::nullopt)) << text;
    EXPECT_EQ(read_file(path), text);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("not overwriting it"), std::string::npos) << logged.back();
    // Each logged line names the file, and none repeats the file's content.
    for (const auto& line : logged) {
      EXPECT_NE(line.find(path), std::string::npos) << line;
      // The content itself never reaches the log.
      EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << line;
    }
  }
  // A directory in the file's place reads as unreadable, not absent.
  std::filesystem::remove(path);
  // A directory sits where the file should be.
  std::filesystem::create_directory(path);
  EXPECT_EQ(store.lookup("identity").state, SecretState::Unreadable);
  EXPECT_FALSE(store.put("identity", bytes("new")));
}

TEST_F(Secrets, FailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(store.put("a", bytes("1")));
  std::string before = read_file(path);
  // A directory at the temporary name makes the write fail, so the old file is never replaced.
  std::filesystem::create_directory(path + ".tmp");
  EXPECT_FALSE(store.put("b", bytes("2")));
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(logged.empty());
  std::filesystem::remove(path + ".tmp");
  // A stale temporary file with wide bits is truncated and narrowed.
  write_file(path + ".tmp", "stale stale stale");
  // A leftover temporary file with all permission bits set is reused. The put succeeds, the final
  // file is still mode 0600, and earlier entries are kept.
  std::filesystem::permissions(path + ".tmp", std::filesystem::perms::all);
  ASSERT_TRUE(store.put("b", bytes("2")));
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(store.get("a"), bytes("1"));
}

TEST_F(Secrets, DamageIsLoggedOnceUntilTheFileIsSoundAgain) {
  ASSERT_TRUE(store.put("pair:p", bytes("k")));
  const std::string whole = read_file(path);
  // Half the file is an unclosed object. The message gives the line and column where reading
  // stopped.
  write_file(path, whole.substr(0, whole.size() / 2));
  logged.clear();
  EXPECT_EQ(store.lookup("pair:p").state, SecretState::Unreadable);
  EXPECT_FALSE(store.get("pair:p"));
  // lookup followed by get logs only one line, prefixed "secret store: ". lookup's problem field
  // carries the same text without that prefix.
  ASSERT_EQ(logged,
            std::vector<std::string>{"secret store: " + path + " is not an object of secrets (line 2 column 9)"});
  EXPECT_EQ(store.lookup("pair:p").problem, path + " is not an object of secrets (line 2 column 9)");

  write_file(path, whole);
  EXPECT_EQ(store.get("pair:p"), bytes("k"));
  ASSERT_TRUE(store.put("pair:q", bytes("k")));
  // Once the file is sound again, fresh damage is logged anew: one line for one get.
  write_file(path, whole.substr(0, whole.size() / 2));
  logged.clear();
  EXPECT_FALSE(store.get("pair:p"));
  EXPECT_EQ(logged.size(), 1u);

  // A value that is not base64 is named, never shown.
  write_file(path, "{\"pair:p\": \"s3cr%t\"}");
  logged.clear();
  // '%' is outside base64. The log names the key but never shows its value.
  EXPECT_EQ(store.lookup("pair:p").state, SecretState::Undecodable);
  EXPECT_EQ(logged, std::vector<std::string>{"secret store: " + path + ": the value of \"pair:p\" is not base64"});
}

TEST_F(Secrets, LinksAreNeverFollowedNorReplaced) {
  std::filesystem::create_directories(dir / "data");
  const std::string elsewhere = dir / "elsewhere.json";
  const std::string tmp = secrets_temp_path(path);
  // Each case plants a symbolic link. At the file's own name, whether the target is real or
  // missing, a read reports unreadable. At the temporary name a read finds no file and reports
  // absent, yet the put still fails.
  struct Case {
    const char* what;
    std::string link;     // the name planted as a link
    std::string target;   // what it points at
    SecretState lookup;   // what a read finds
  } cases[] = {
      {"the file", path, elsewhere, SecretState::Unreadable},
      {"the file, dangling", path, dir / "nothing-here", SecretState::Unreadable},
      {"the temporary name", tmp, elsewhere, SecretState::Absent},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    std::filesystem::remove(tmp);
    write_file(elsewhere, "{\n  \"sign\": \"QQ==\"\n}\n");
    // Both names are removed before each round, so exactly one link exists per case.
    std::filesystem::create_symlink(c.target, c.link);
    logged.clear();
    EXPECT_EQ(store.lookup("sign").state, c.lookup) << c.what;
    EXPECT_FALSE(store.put("pair:p", bytes("secret"))) << c.what;
    // The target keeps its content and the link stays a link.
    EXPECT_EQ(read_file(elsewhere), "{\n  \"sign\": \"QQ==\"\n}\n") << c.what;
    EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << c.what;
    ASSERT_FALSE(logged.empty()) << c.what;
    EXPECT_NE(logged.back().find(c.link + " is a symbolic link; vornd does not follow it"), std::string::npos)
        << logged.back();
  }
  // Without the link the next put works and leaves no temporary file.
  std::filesystem::remove(tmp);
  // With the link gone, the put writes a regular file and removes its temporary file.
  ASSERT_TRUE(store.put("pair:p", bytes("secret")));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST_F(Secrets, KnowsWhetherAnyPairSecretIsStored) {
  // The match is on the exact leading text, so "pair" and "pain" do not count as "pair:" names.
  EXPECT_FALSE(store.holds_names_with_prefix("pair:"));
  ASSERT_TRUE(store.put("identity", bytes("i")));
  ASSERT_TRUE(store.put("pair", bytes("x")));
  ASSERT_TRUE(store.put("pain", bytes("x")));
  EXPECT_FALSE(store.holds_names_with_prefix("pair:"));
  ASSERT_TRUE(store.put("pair:acct:d", bytes("k")));
  EXPECT_TRUE(store.holds_names_with_prefix("pair:"));
  // where reports the path the store was built with.
  EXPECT_EQ(store.where(), path);
}

TEST_F(Secrets, ParentThatIsAFileFailsThePut) {
  // A plain file stands where the data directory should be.
  write_file(dir / "data", "not a directory");
  EXPECT_FALSE(store.put("a", bytes("1")));
}

TEST(SecretsPaths, TemporaryName) {
  // The last extension in the file name, if any, is replaced by ".json.tmp". A dot in a directory
  // name or a name's leading dot is not treated as an extension.
  EXPECT_EQ(secrets_temp_path("/d/yonder-secrets.json"), "/d/yonder-secrets.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d/secrets"), "/d/secrets.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d.x/secrets"), "/d.x/secrets.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d/a.b"), "/d/a.json.tmp");
  EXPECT_EQ(secrets_temp_path("/d/.hidden"), "/d/.hidden.json.tmp");
}

TEST_F(Secrets, ThreadsSeeEachOthersPuts) {
  // Four threads put ten distinct names each, k0 to k39. Every name must be readable afterwards,
  // so concurrent puts on one store lose none of each other's entries.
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
    // The fingerprint is "SHA256:" followed by the digest of the 32 key bytes in unpadded
    // base64url. That is 7 plus 43 characters, 50 in all, with no '=', '+' or '/'.
    std::string fp = key_fingerprint(key);
    EXPECT_EQ(fp, c.fingerprint);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_EQ(fp.find_first_of("=+/"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::yonder_runtime
