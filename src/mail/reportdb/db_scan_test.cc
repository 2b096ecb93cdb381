/*
 * Checks that lists survive the trip through nullable JSON text and that identifiers keep the
 * order of their query. The list test needs no database, while the identifier test opens a real
 * SQLite file in a temporary folder, fills a table in one call and reads it wrongly typed in the
 * next. The second call depends on the table left by the first.
 */
#include "mail/reportdb/db_scan.h"

#include <gtest/gtest.h>

#include "mail/reportdb/sql_store.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::mail::reportdb {
namespace BRINMOR_UNITY_ID {

namespace sqlite = platform::sqlite;

struct DbScanTestItem {
  std::string Type = {};  // always written
  std::string Comment = {};  // left out when empty
  static const platform::record::Record<DbScanTestItem>& Fields() {
    static const auto fields = platform::record::Record<DbScanTestItem>()
                                   .Field(BRINMOR_FIELD(Type), "type")
                                   .Field(BRINMOR_FIELD(Comment), "comment")
                                   .OmitEmpty();
    return fields;
  }
};

TEST(DbScanTest, ListsInJSONColumns) {
  auto empty = JSONOrNull(std::vector<DbScanTestItem>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value()) << "an empty list is NULL, never []";

  // One item has an empty comment and the other has quotes in its comment, so the text below shows
  // both the omitted key and the escaping.
  auto two = JSONOrNull(std::vector<DbScanTestItem>{{"forwarded", ""}, {"local_policy", "a \"b\""}});
  ASSERT_TRUE(two.has_value());
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ(**two, R"([{"type":"forwarded"},{"type":"local_policy","comment":"a \"b\""}])");
  auto back = JSONSlice<DbScanTestItem>(*two);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Comment, "a \"b\"");

  auto strings = JSONOrNull(std::vector<std::string>{"x", "y"});
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ(strings->value_or("NULL"), R"(["x","y"])");

  // An explicit "[]" is never produced by JSONOrNull, but must still read back as an empty list.
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("[]")}) {
    SCOPED_TRACE(stored.value_or("NULL"));
    auto got = JSONSlice<std::string>(stored);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
  }
  // Text that is cut off must give an error, not the elements read so far.
  EXPECT_FALSE(JSONSlice<std::string>(std::optional<std::string>("[1,")).has_value());
}

BRINMOR_CO_TEST(DbScanTest, IdentifiersInRowOrder) {
  brinmor::testing::TempDir dir("reportdb-test");
  auto db = co_await OpenSQLite(Background(), dir.File("ids.db"));
  BRINMOR_CO_ASSERT_OK(db);
  std::function<Result<std::vector<int64_t>>(sqlite::Connection&)> run =
      [](sqlite::Connection& c) -> Result<std::vector<int64_t>> {
    BRINMOR_TRY(c.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    // The inserts number the rows from 1, so b is 1, a is 2 and c is 3. Descending names run c, b,
    // a, hence the expected 3, 1, 2, which neither insertion order nor id order would give.
    for (const char* name : {"b", "a", "c"}) BRINMOR_TRY(c.Exec("INSERT INTO t (name) VALUES (?)", name));
    BRINMOR_TRY_ASSIGN(sqlite::Query q, c.Prepare("SELECT id FROM t ORDER BY name DESC"));
    return IDs(std::move(q));
  };
  // Creating and filling the table needs the writing side of the database; the later SELECT goes
  // through Read.
  auto ids = co_await (*db)->Write<std::vector<int64_t>>(Background(), std::move(run));
  BRINMOR_CO_ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<int64_t>{3, 1, 2}));

  std::function<Result<std::vector<int64_t>>(sqlite::Connection&)> texts =
      [](sqlite::Connection& c) -> Result<std::vector<int64_t>> {
    // The name column holds text, so IDs must stop at the first row instead of converting it to a
    // number.
    BRINMOR_TRY_ASSIGN(sqlite::Query q, c.Prepare("SELECT name FROM t"));
    return IDs(std::move(q));
  };
  auto bad = co_await (*db)->Read<std::vector<int64_t>>(Background(), std::move(texts));
  BRINMOR_CO_ASSERT(!bad.has_value());
  EXPECT_EQ(bad.error().Message(), "scanning id: the column is not an integer");
}

}  // namespace
}  // namespace brinmor::mail::reportdb
