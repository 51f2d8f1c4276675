// A thin layer over the SQLite C API for the store.
//
// `Connection` owns one database handle and a cache of prepared statements
// (keyed by SQL text, so a statement is compiled once per connection).
// A `Connection` is not thread-safe: the store uses it under its own lock.
//
// While a context is attached (`Attach`), every step first checks it, and
// the context's end interrupts the running statement (sqlite3_interrupt);
// the step then fails with the context's error.
//
// Failures become `Error`s with SQLite's message. A failure whose primary
// result code is SQLITE_FULL (13) wraps `errSQLiteFull`; the store maps it
// to its storage-limit error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "collector/store/errors.h"

namespace sc::sqlite {

// Cause of every error for which SQLite reported "database or disk is full".
extern const Error errSQLiteFull;

class Connection;

// A prepared statement borrowed from the connection's cache; reset and
// unbound again when the handle goes away.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, std::string_view text);
  Statement& BindBlob(int index, std::string_view bytes);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();
  // Steps once and requires a row (`errNoRows` when there is none).
  Status Row();
  // Makes the statement ready to run again; the bindings stay until bound
  // anew.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;
  std::string Blob(int column) const;
  // The column's bytes in place: valid until the statement steps again or
  // is reset.
  std::string_view BlobView(int column) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Connection* conn_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens `path` for reading and writing (creating it when missing) with
  // extended result codes.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<Statement> Prepare(std::string_view sql);
  // Prepares and runs one statement without parameters.
  Status Exec(std::string_view sql);
  // Rolls back the open transaction, if any, even after the attached
  // context has ended.
  void Rollback();
  // A transaction is open. SQLite may end one on its own: after "database
  // or disk is full" in a statement without a statement journal, or an I/O
  // error, it rolls the whole transaction back and drops every savepoint.
  bool InTransaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection
  // was opened (trigger programs included); -1 once closed.
  int64_t TotalChanges() const;
  // Finalizes every statement and closes the handle; idempotent.
  Status Close();

  // Runs statements under `ctx` until `Detach`: a step first checks the
  // context, and the context's end interrupts the running statement.
  void Attach(const Context& ctx);
  void Detach();

  // The error for result code `rc` of the last call on this connection.
  Error ErrorFor(int rc) const;

 private:
  friend class Statement;
  explicit Connection(sqlite3* db) : db_(db) {}
  Error StepError(int rc) const;

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  std::optional<Context> ctx_;
  DoneRegistration interrupt_;
};

}  // namespace sc::sqlite
