// The SQLite layer on real files: a new file in WAL mode, values in and out, a transaction
// rolled back, and damaged files moved aside for a new start.
#include "platform/sqlite_db.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace tovrik {
namespace {

// Runs SqliteDb on files in temporary directories and checks both the data and what open() reports
// about a damaged file. Statements are prepared from the database, bound and run for writes, or
// stepped row by row and read by column; an Error that tests true means failure. The directory
// listing here leaves out "." and "..", and is empty when the directory cannot be opened; the
// damage test uses it to count the files left behind.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

TEST(SqliteDb, StoresAndReadsValuesInWalMode) {
  test::TempDir dir;
  SqliteDb db;
  SqliteOpened opened;
  ASSERT_FALSE(db.open(dir.file("h.sqlite"), &opened));
  EXPECT_TRUE(opened.movedAsideTo.empty());

  SqliteStatement mode = db.prepare("PRAGMA journal_mode");
  ASSERT_EQ(mode.step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(mode.text(0), "wal");

  ASSERT_FALSE(db.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)"));
  SqliteStatement ins = db.prepare("INSERT INTO t VALUES(?,?,?,?,?)");
  ASSERT_TRUE(ins.ok());
  // The length is given because the first byte is zero: taken as a C string, the blob would be
  // empty.
  const std::string blob("\0\1\2", 3);
  // Parameters are numbered from 1, while the columns read back below start at 0. The value 1 <<
  // 40 does not fit in 32 bits, so a narrowed integer would show.
  ins.bind(1, std::int64_t{1} << 40).bind(2, -2.5).bind(3, std::string_view("锅炉"));
  ins.bindBlob(4, blob.data(), blob.size()).bind(5, std::optional<double>());
  ASSERT_FALSE(ins.run());

  SqliteStatement sel = db.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_EQ(sel.step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(sel.int64(0), std::int64_t{1} << 40);
  EXPECT_EQ(sel.real(1), -2.5);
  EXPECT_EQ(sel.text(2), "锅炉");
  EXPECT_EQ(sel.blob(3), blob);
  EXPECT_TRUE(sel.isNull(4));
  EXPECT_EQ(sel.step(), SqliteStatement::Step::kDone);
}

TEST(SqliteDb, RolledBackTransactionLeavesNothing) {
  test::TempDir dir;
  SqliteDb db;
  ASSERT_FALSE(db.open(dir.file("h.sqlite")));
  ASSERT_FALSE(db.exec("CREATE TABLE t(i)"));
  ASSERT_FALSE(db.begin());
  ASSERT_FALSE(db.exec("INSERT INTO t VALUES(1)"));
  db.rollback();
  // The table was created before begin(), so it outlives the rollback and can still be counted;
  // only the row is gone.
  SqliteStatement count = db.prepare("SELECT count(*) FROM t");
  ASSERT_EQ(count.step(), SqliteStatement::Step::kRow);
  EXPECT_EQ(count.int64(0), 0);
}

TEST(SqliteDb, ReportsBadStatementsAsErrors) {
  test::TempDir dir;
  SqliteDb db;
  ASSERT_FALSE(db.open(dir.file("h.sqlite")));
  EXPECT_TRUE(db.exec("CREATE TABLE"));
  SqliteStatement bad = db.prepare("SELECT * FROM missing");
  // A failed prepare still returns a statement: it holds the error, and running it reports failure
  // too.
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("missing"), std::string::npos);
  EXPECT_TRUE(bad.run());
}

TEST(SqliteDb, MovesDamagedFileAsideAndStartsAnew) {
  struct Case {
    const char* what;
    std::string content;
  };
  // A database whose pages after the header are overwritten: its schema cannot be read.
  auto damagedDatabase = [](const std::string& path) {
    {
      SqliteDb db;
      EXPECT_FALSE(db.open(path));
      // Leaving WAL mode puts the rows in the main file, the only one read below. A hundred rows
      // of 500 random bytes make at least 50,000 bytes, so the table spans many pages.
      EXPECT_FALSE(db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
                           " INSERT INTO t SELECT randomblob(500) FROM n;"));
    }
    std::string bytes = test::readFile(path);
    // The first 100 bytes are SQLite's file header. Kept whole, they still mark the file as a
    // database, so the damage shows only once its pages are read.
    for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x5a);
    return bytes;
  };
  test::TempDir scratch;
  std::vector<Case> cases = {
      {"not a database", std::string(4096, 'x')},
      {"overwritten pages", damagedDatabase(scratch.file("d.sqlite"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.write("h.sqlite", c.content);
    SqliteDb db;
    SqliteOpened opened;
    ASSERT_FALSE(db.open(path, &opened));
    ASSERT_FALSE(opened.movedAsideTo.empty());
    EXPECT_FALSE(opened.damage.empty());
    EXPECT_EQ(test::readFile(opened.movedAsideTo), c.content);
    // rfind from position 0 tests for a prefix: the moved file stays beside the original, with its
    // name extended.
    EXPECT_EQ(opened.movedAsideTo.rfind(path + ".damaged-", 0), 0u) << opened.movedAsideTo;
    // The new file is a working database.
    EXPECT_FALSE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
    // A lower bound, since WAL mode may add files of its own next to the new database and the
    // moved one.
    EXPECT_GE(namesIn(dir.path()).size(), 2u);
  }
}

TEST(SqliteDb, MissingDirectoryIsAnErrorNotAMove) {
  test::TempDir dir;
  SqliteDb db;
  SqliteOpened opened;
  // A path that cannot be opened is no sign of damage, so nothing may be moved and the database
  // stays closed.
  Error err = db.open(dir.file("no/such/dir/h.sqlite"), &opened);
  EXPECT_TRUE(err);
  EXPECT_TRUE(opened.movedAsideTo.empty());
  EXPECT_FALSE(db.isOpen());
}

}  // namespace
}  // namespace tovrik
