/*
 * Runs the store's SQL through the SQLite C API and turns result codes into `Error`s. `Prepare`
 * lends out a compiled statement from the connection's cache, the caller binds and steps it, and
 * the handle's destructor leaves it reset and unbound for the next borrower. Stepping consults the
 * context that `Attach` put on the connection, so a deadline ends both a running statement and the
 * next step. Statements point back to their connection and must be gone before it closes.
 */
#include "collector/store/sqlite.h"

#include <utility>

namespace sc::sqlite {

const Error errSQLiteFull = Error::New("database or disk is full");

// The source is left with a null statement, so its destructor does nothing and the statement is
// reset once, by the last holder.
Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (!stmt_) return;
  // The result can be ignored: reset repeats the error of the last step, which `Step` has already
  // returned.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Statement& Statement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view text) {
  // A null pointer would bind SQL NULL; an empty text stays text.
  sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Statement::Step() {
  // An interrupt only hits a statement that is running, so a context that ended between two steps
  // is noticed here.
  if (conn_->ctx_ && conn_->ctx_->Done()) return Fail(conn_->ctx_->Err());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(conn_->StepError(rc));
}

Status Statement::Run() {
  for (;;) {
    SC_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

Status Statement::Row() {
  SC_ASSIGN_OR_RETURN(bool row, Step());
  if (!row) return Fail(errNoRows);
  return Ok();
}

void Statement::Reset() { sqlite3_reset(stmt_); }

bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  // The text is fetched before its length, because the fetch may convert the value and the byte
  // count must describe the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::string Statement::Blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
}

std::string_view Statement::BlobView(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))) : std::string_view();
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so callers must take turns.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after the message is copied.
    Error err = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { (void)Close(); }

Result<Statement> Connection::Prepare(std::string_view sql) {
  if (!db_) return Fail("sql: database is closed");
  // Two handles for the same text share one statement, so the first must be gone before the second
  // is used.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, nullptr);
    if (rc != SQLITE_OK) return Fail(ErrorFor(rc));
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  return Statement(this, it->second);
}

Status Connection::Exec(std::string_view sql) {
  SC_ASSIGN_OR_RETURN(Statement st, Prepare(sql));
  return st.Run();
}

void Connection::Rollback() {
  if (!db_ || sqlite3_get_autocommit(db_)) return;  // no transaction open (or SQLite already rolled it back)
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Connection::InTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

int64_t Connection::TotalChanges() const { return db_ ? sqlite3_total_changes64(db_) : -1; }

Status Connection::Close() {
  if (!db_) return Ok();
  // Ends the interrupt registration first, as its callback holds the raw handle.
  Detach();
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = ErrorFor(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(std::move(err));
  }
  db_ = nullptr;
  return Ok();
}

void Connection::Attach(const Context& ctx) {
  ctx_ = ctx;
  if (!db_) return;
  sqlite3* db = db_;
  interrupt_ = ctx.OnDone([db] { sqlite3_interrupt(db); });
}

void Connection::Detach() {
  // Stop waits for a callback already running, so no interrupt reaches the
  // next caller's statements.
  interrupt_.Stop();
  ctx_.reset();
}

Error Connection::ErrorFor(int rc) const {
  std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // The low byte is the primary code: the extended read error 266 gives 10, the general I/O error.
  if ((rc & 0xff) == SQLITE_FULL) return Error::Wrap(std::move(text), errSQLiteFull);
  return Error::New(std::move(text));
}

Error Connection::StepError(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ && ctx_->Done()) return ctx_->Err();
  return ErrorFor(rc);
}

}  // namespace sc::sqlite
