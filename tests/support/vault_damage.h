// Hands-on changes to a vault file from outside the program, the way another
// tool, a bad disk or an attacker would make them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/fs.h"

namespace qelvo::testing {

// Runs `sql` on its own plain connection (triggers and views on, as any tool
// would have them).
inline void run_sql(const std::filesystem::path& path, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  char* msg = nullptr;
  const int rc = sqlite3_exec(raw, sql, nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg != nullptr ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(raw);
}

// Changes one byte of `key` where the settings table's key index holds it:
// the table row stays intact, but a lookup by key no longer finds it.
inline void damage_meta_index(const std::filesystem::path& path, std::string_view key) {
  int page_size = 0;
  int root = 0;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
                                 "FROM sqlite_master WHERE type = 'index' AND tbl_name = 'meta'",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    root = sqlite3_column_int(stmt, 0);
    page_size = sqlite3_column_int(stmt, 1);
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
  }
  std::string file = read_file(path);
  const std::size_t begin =
      static_cast<std::size_t>(root - 1) * static_cast<std::size_t>(page_size);
  const std::size_t at = file.find(key, begin);
  ASSERT_LT(at, begin + static_cast<std::size_t>(page_size)) << "key not in the index page";
  file[at] = 'X';
  write_file(path, file);
}

}  // namespace qelvo::testing
