// Another connection holding a store file's write lock, as a second process
// writing to the same file would: the store's transactions wait for it (or
// fail, past their busy timeout) until it lets go.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace qelvo::relay::testing {

class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
      return;
    }
    sqlite3_busy_timeout(db_, 10'000);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot take the write lock: " << sqlite3_errmsg(db_);
    }
  }
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qelvo::relay::testing
