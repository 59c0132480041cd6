// The two SQLite files pexhost keeps (the user base, the record of failed logins) are
// read and written through these: one prepared statement that is finalized when it goes,
// and a write transaction that is rolled back unless it was committed. Header only, for the
// rooms that link SQLite.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pexhost::sqlite {

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3 *database, const char *sql) {
        result_ = sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepared() const { return statement_ != nullptr; }
    // Ready to run again, with no values bound and no read left open.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    // Binds the exact bytes; an empty text is an empty blob, never NULL.
    void bind_bytes(int index, std::string_view bytes) {
        if (bytes.empty())
            sqlite3_bind_zeroblob(statement_, index, 0);
        else
            sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    void bind_text(int index, std::string_view text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind_integer(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return result_ = sqlite3_step(statement_); }

    std::string bytes(int column) const {
        const void *data = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        if (data == nullptr || size <= 0)
            return {};
        return std::string(static_cast<const char *>(data), static_cast<std::size_t>(size));
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

private:
    sqlite3_stmt *statement_ = nullptr;
    int result_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed. A deferred one
// (BEGIN) is a read until take_write_lock: its first read takes the snapshot that every later
// read of it shares.
class Transaction {
public:
    enum class Start { immediate, deferred };
    explicit Transaction(sqlite3 *database, Start start = Start::immediate) : database_(database) {
        result_ = sqlite3_exec(database, start == Start::immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr,
                               nullptr);
        open_ = result_ == SQLITE_OK;
    }
    ~Transaction() { rollback(); }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    bool begun() const { return open_; }
    // Makes a deferred transaction a write one by running write, a statement that takes the
    // write lock and changes nothing, so that no later write of it can be refused half-way.
    // SQLite refuses at once, without the busy handler, when another connection wrote since
    // the snapshot (SQLITE_BUSY_SNAPSHOT) or holds the write lock (SQLITE_BUSY): the
    // transaction is then rolled back and false returned.
    bool take_write_lock(const char *write) {
        if (!open_)
            return false;
        result_ = sqlite3_exec(database_, write, nullptr, nullptr, nullptr);
        if (result_ == SQLITE_OK)
            return true;
        rollback();
        return false;
    }
    void rollback() {
        if (open_)
            sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
        open_ = false;
    }
    bool commit() {
        result_ = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        if (result_ == SQLITE_OK)
            open_ = false;
        return result_ == SQLITE_OK;
    }

private:
    sqlite3 *database_;
    int result_;
    bool open_ = false;
};

} // namespace pexhost::sqlite
