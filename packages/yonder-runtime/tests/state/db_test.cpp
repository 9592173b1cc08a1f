// The state file: creation, strict loading, exact saving, and changes that a
// failed save leaves undone in memory and on disk.
#include "vorn/yonder_runtime/state/db.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "state_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::StoreFixture;
using testing::write_file;

// Builds a PairView whose peer_device_id comes from the id, so view("p", 1) gets "dev-p"; every
// other string field is fixed and kind defaults to Guest.
PairView view(std::string id, std::int64_t created_at, PairKind kind = PairKind::Guest) {
  PairView v;
  v.pair_id = std::move(id);
  v.peer_device_id = "dev-" + v.pair_id;
  v.peer_name = "name";
  v.peer_platform = "linux";
  v.peer_sign_pk = "s";
  v.peer_kx_pk = "k";
  v.created_at = created_at;
  v.kind = kind;
  return v;
}

using StateDb = StoreFixture;

// The fixture has already opened a store at state_path, so these checks see what that open wrote
// to a path with no file.
TEST_F(StateDb, MissingFileIsCreatedEmptyWithOwnerOnlyMode) {
  EXPECT_EQ(read_file(state_path), R"({"pairs":[],"kv":{}})");
  // Twenty bytes is the whole compact document, so the file has no newline, padding or extra keys.
  EXPECT_EQ(read_file(state_path).size(), 20u);
  EXPECT_EQ(file_mode(state_path), 0600u);
  EXPECT_TRUE(store->data().pairs.empty());
  EXPECT_TRUE(store->data().kv.empty());
  // Parent directories are made too.
  auto nested = state_open(dir / "a/b/yonder-state.json", StateFormat::Json, secrets, clock);
  ASSERT_TRUE(nested.ok()) << nested.error_text();
  EXPECT_EQ(read_file(dir / "a/b/yonder-state.json"), R"({"pairs":[],"kv":{}})");
}

// The Sqlite format is refused in this build. Then each bad text must fail to load: empty, blank,
// trailing text, a repeated kv key, and a pair row missing its other fields.
TEST_F(StateDb, OpenFailuresNameThePathAndTouchNothing) {
  EXPECT_EQ(state_open(state_path, StateFormat::Sqlite, secrets, clock).error_text(),
            "this build has no SQLite; set state_format = \"json\"");
  for (const char* text : {"", "  \n", "{\"pairs\":[],\"kv\":{}}x", "{\"kv\":{\"a\":\"1\",\"a\":\"1\"}}",
                           "{\"pairs\":[{\"pair_id\":\"p\"}]}"}) {
    write_file(state_path, text);
    auto opened = state_open(state_path, StateFormat::Json, secrets, clock);
    ASSERT_FALSE(opened.ok()) << text;
    // rfind with position 0 is a starts-with test: every load error begins with the path.
    EXPECT_EQ(opened.error_text().rfind(state_path + ": ", 0), 0u) << opened.error_text();
    EXPECT_NE(opened.error_text().find(" at line "), std::string::npos) << opened.error_text();
    // A file it could not read is never replaced by an empty store.
    EXPECT_EQ(read_file(state_path), text);
  }
  // A directory in the file's place makes the read itself fail, and the open must leave that
  // directory where it is.
  std::filesystem::remove(state_path);
  std::filesystem::create_directory(state_path);
  auto unreadable = state_open(state_path, StateFormat::Json, secrets, clock);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error_text().rfind(state_path + ": ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(state_path));
}

// The three cases are a link at the state file to a real file, a dangling link there, and a link
// at the temporary name when the open has to write the first empty file. The error names the link
// itself.
TEST_F(StateDb, LinksAreRefusedAndNeverWrittenThrough) {
  const std::string elsewhere = dir / "elsewhere.json";
  const std::string tmp = state_path + ".tmp";
  const std::string kept = R"({"pairs":[],"kv":{"k":"v"}})";
  struct Case {
    const char* what;
    std::string link;
    std::string target;
  } cases[] = {
      {"the file", state_path, elsewhere},
      {"the file, dangling", state_path, dir / "nothing-here"},
      {"the temporary name, first save", tmp, elsewhere},
  };
  for (const auto& c : cases) {
    // Each case starts with neither name present and the target reset, so no case sees another's
    // leftovers.
    std::filesystem::remove(state_path);
    std::filesystem::remove(tmp);
    write_file(elsewhere, kept);
    std::filesystem::create_symlink(c.target, c.link);
    auto opened = state_open(state_path, StateFormat::Json, secrets, clock);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.error_text(), c.link + " is a symbolic link; vornd does not follow it") << c.what;
    EXPECT_EQ(read_file(elsewhere), kept) << c.what;
    EXPECT_TRUE(std::filesystem::is_symlink(c.link)) << c.what;
  }

  // A link planted at the temporary name of an open store: the save fails,
  // memory keeps the old data and the target is untouched.
  std::filesystem::remove(tmp);
  // With the link gone, this open succeeds and writes a fresh empty store, which is the memory the
  // failed put below must keep.
  open();
  std::filesystem::create_symlink(elsewhere, tmp);
  auto put = state_put_kv(*store, "k", "w");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error_text(), tmp + " is a symbolic link; vornd does not follow it");
  EXPECT_FALSE(state_get_kv(*store, "k"));
  EXPECT_EQ(read_file(elsewhere), kept);
  // A link put in the file's place after the open is not replaced either.
  std::filesystem::remove(tmp);
  std::filesystem::remove(state_path);
  // The state file is swapped for a link behind the open store's back. The save checks again, so
  // it neither renames over the link nor writes through it.
  std::filesystem::create_symlink(elsewhere, state_path);
  put = state_put_kv(*store, "k", "w");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error_text(), state_path + " is a symbolic link; vornd does not follow it");
  EXPECT_TRUE(std::filesystem::is_symlink(state_path));
  EXPECT_EQ(read_file(elsewhere), kept);
}

TEST_F(StateDb, AStaleTemporaryFileDoesNotStopSaving) {
  // Left by a save that died between create and rename, with wide bits.
  write_file(state_path + ".tmp", "stale stale stale stale stale");
  // The stale file is made world-writable. The final 0600 mode below shows that the saved file
  // does not take the stale file's mode.
  std::filesystem::permissions(state_path + ".tmp", std::filesystem::perms::all);
  ASSERT_TRUE(state_put_kv(*store, "k", "v").ok());
  EXPECT_EQ(read_file(state_path), R"({"pairs":[],"kv":{"k":"v"}})");
  EXPECT_EQ(file_mode(state_path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(state_path + ".tmp"));
  // A failed save leaves no temporary file behind for the next one.
  block_saves();
  EXPECT_FALSE(state_put_kv(*store, "k", "w").ok());
  unblock_saves();
  ASSERT_TRUE(state_put_kv(*store, "k", "w").ok());
  EXPECT_EQ(state_get_kv(*store, "k"), "w");
}

// The file carries unknown keys ("version", "color") and leaves out direct_addrs and last_seen_at.
// "Guest" and "TYPE" are not in the lowercase forms that state_from_pair_view writes.
TEST_F(StateDb, UnknownKeysLoadAndGoWithTheNextChange) {
  write_file(state_path,
             R"({"version":3,"pairs":[{"pair_id":"p","peer_device_id":"d","peer_name":"n","peer_platform":"x",)"
             R"("peer_sign_pk":"s","peer_kx_pk":"k","permission":"TYPE","notify":false,"created_at":7,)"
             R"("kind":"Guest","color":"red"}],"kv":{}})");
  open();
  auto views = state_list_pairs(*store);
  ASSERT_EQ(views.size(), 1u);
  // Because of that capitalisation, the row reads as kind Pair and allow_typing false, yet the
  // next save writes both raw strings back unchanged.
  EXPECT_EQ(views[0].kind, PairKind::Pair);
  EXPECT_FALSE(views[0].allow_typing);
  EXPECT_FALSE(views[0].last_seen_at);
  EXPECT_TRUE(views[0].direct_addrs.empty());
  ASSERT_TRUE(state_put_kv(*store, "k", "v").ok());
  // The save drops the unknown keys and writes each known field in a fixed order, filling the
  // absent ones as [] and null.
  EXPECT_EQ(read_file(state_path),
            R"({"pairs":[{"pair_id":"p","peer_device_id":"d","peer_name":"n","peer_platform":"x",)"
            R"("peer_sign_pk":"s","peer_kx_pk":"k","permission":"TYPE","notify":false,"direct_addrs":[],)"
            R"("created_at":7,"last_seen_at":null,"kind":"Guest"}],"kv":{"k":"v"}})");
}

// Keys are stored sorted: "b" is put first but is saved after "a".
TEST_F(StateDb, PutKvWritesOnlyChanges) {
  ASSERT_TRUE(state_put_kv(*store, "b", "2").ok());
  ASSERT_TRUE(state_put_kv(*store, "a", "1").ok());
  EXPECT_EQ(read_file(state_path), R"({"pairs":[],"kv":{"a":"1","b":"2"}})");
  // No write at all: a directory in the temporary file's place would fail one.
  block_saves();
  // Putting the value a key already has, or deleting an absent key, succeeds even while saves are
  // blocked, which proves no write was tried.
  EXPECT_TRUE(state_put_kv(*store, "a", "1").ok());
  EXPECT_TRUE(state_put_kv(*store, "zz", std::nullopt).ok());
  unblock_saves();
  ASSERT_TRUE(state_put_kv(*store, "a", std::nullopt).ok());
  EXPECT_EQ(state_get_kv(*store, "a"), std::nullopt);
  EXPECT_EQ(state_get_kv(*store, "b"), "2");
}

// Every kind of change tried while saves are blocked must fail: replacing, deleting, inserting a
// pair and changing a permission. Neither the in-memory data nor the file bytes may move.
TEST_F(StateDb, FailedSaveLeavesMemoryAndFileUnchanged) {
  ASSERT_TRUE(state_upsert_pair(*store, view("p", 1)).ok());
  ASSERT_TRUE(state_put_kv(*store, "a", "1").ok());
  const std::string before = read_file(state_path);
  const FileData live = store->data();
  block_saves();
  auto put = state_put_kv(*store, "a", "2");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error_text().rfind(state_path + ": ", 0), 0u) << put.error_text();
  EXPECT_FALSE(state_put_kv(*store, "a", std::nullopt).ok());
  EXPECT_FALSE(state_upsert_pair(*store, view("q", 2)).ok());
  EXPECT_FALSE(state_set_pair_permission(*store, "p", true).ok());
  EXPECT_EQ(store->data(), live);
  EXPECT_EQ(state_get_kv(*store, "a"), "1");
  EXPECT_EQ(read_file(state_path), before);
  unblock_saves();

  // A directory where the state file itself goes fails the rename.
  std::filesystem::remove(state_path);
  // A directory at the destination fails the rename step, after the temporary file was written,
  // and memory must still roll back.
  std::filesystem::create_directory(state_path);
  EXPECT_FALSE(state_put_kv(*store, "a", "3").ok());
  EXPECT_EQ(store->data(), live);
}

// commit is given a file with two rows sharing "dup". Upsert replaces only index 0, so there are
// still 3 rows and index 2 keeps "second".
TEST_F(StateDb, UpsertAndPermissionTouchTheFirstMatchingRow) {
  PairView first = view("dup", 5), other = view("x", 1);
  first.peer_name = "first";
  ASSERT_TRUE(state_upsert_pair(*store, first).ok());
  ASSERT_TRUE(state_upsert_pair(*store, other).ok());
  // Two rows with one pair_id, as an edited file may hold.
  FileData twice = store->data();
  twice.pairs.push_back(twice.pairs[0]);
  twice.pairs.back().peer_name = "second";
  ASSERT_TRUE(store->commit(twice).ok());

  PairView replaced = first;
  replaced.peer_name = "replaced";
  ASSERT_TRUE(state_upsert_pair(*store, replaced).ok());
  ASSERT_EQ(store->data().pairs.size(), 3u);
  EXPECT_EQ(store->data().pairs[0].peer_name, "replaced");
  EXPECT_EQ(store->data().pairs[2].peer_name, "second");

  auto found = state_set_pair_permission(*store, "dup", true);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  // Permission is stored as "type" or "view". Only the first "dup" row changes, so index 2 stays
  // "view".
  EXPECT_EQ(store->data().pairs[0].permission, "type");
  EXPECT_EQ(store->data().pairs[2].permission, "view");

  // An unknown pair_id writes nothing; a known one rewrites even when unchanged.
  block_saves();
  // An unknown id returns ok(false) without saving, so the block is not reached. "dup" is already
  // "type", yet it still tries a save and fails.
  auto missing = state_set_pair_permission(*store, "nope", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(state_set_pair_permission(*store, "dup", true).ok());
}

// Sorting is by created_at ascending, then by pair_id as a string. -1 and 50 come first; the three
// at 100 come out as "a", "ab", "b".
TEST_F(StateDb, ListOrderIsCreatedAtThenPairId) {
  for (auto [id, at] : {std::pair{"b", 100}, {"z", 50}, {"a", 100}, {"ab", 100}, {"neg", -1}})
    ASSERT_TRUE(state_upsert_pair(*store, view(id, at)).ok());
  std::vector<std::string> ids;
  for (const auto& v : state_list_pairs(*store)) ids.push_back(v.pair_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"neg", "z", "a", "ab", "b"}));
}

TEST_F(StateDb, ViewRowConversion) {
  // allow_typing true maps to "type" and Account maps to "account", and converting the row back
  // gives an equal view.
  PairView v = view("p", 3, PairKind::Account);
  v.allow_typing = true;
  v.direct_addrs = {"1.2.3.4:5"};
  v.last_seen_at = 9;
  PairRow row = state_from_pair_view(v);
  EXPECT_EQ(row.permission, "type");
  EXPECT_EQ(row.kind, "account");
  EXPECT_EQ(state_to_pair_view(row), v);
  // Reopening reads back what was saved.
  ASSERT_TRUE(state_upsert_pair(*store, v).ok());
  // Reopening reloads from disk, so the list compares against the parsed file, not the old memory.
  open();
  EXPECT_EQ(state_list_pairs(*store), std::vector<PairView>{v});
}

}  // namespace
}  // namespace vorn::yonder_runtime
