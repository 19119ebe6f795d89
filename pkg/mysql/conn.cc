/*
 * Runs SQL on one MySQL connection through the C client library, moving arguments and result cells
 * between Value and the library's bind buffers. Open builds the connection; Exec, Query, Prepare,
 * Simple and Ping then run inside Guarded, which refuses a broken connection, watches the context
 * while the call blocks and lets Finish decide whether the connection can be used again. Exec and
 * Query go through Execute, which gets a cached or new statement from Stmt, binds the arguments
 * and runs it. A result must be read or freed before the next command is sent.
 */
#include "pkg/mysql/conn.h"

#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace velto::mysql::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Chooses both the buffer a column is fetched into and the Value built from it. kInt and kUInt
// share the `ints` buffer and differ only in how its bits are read.
enum class ColumnKind { kInt, kUInt, kDouble, kTime, kBytes };

void LibraryInit() {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, and mysql_init would otherwise call it implicitly from
  // whichever threads open connections first.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool IsTemporal(enum_field_types t) {
  // MYSQL_TYPE_TIME is not listed, so a TIME column is read as text even when parseTime is on.
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
         t == MYSQL_TYPE_NEWDATE;
}

ColumnKind KindOf(const MYSQL_FIELD& f, bool parseTime) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? ColumnKind::kUInt : ColumnKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    default:
      if (IsTemporal(f.type) && parseTime) return ColumnKind::kTime;
      // Decimals, text and blobs end here, and dates too when parseTime is off. A decimal thus
      // keeps its exact digits instead of passing through a double.
      return ColumnKind::kBytes;
  }
}

TimePoint FromMySQLTime(const MYSQL_TIME& t) {
  using namespace std::chrono;
  if (t.year == 0 && t.month == 0 && t.day == 0) {
    // The zero date reads as the zero time of the platform (year 1), like the Go driver.
    return TimePoint(sys_days(year{1} / January / 1));
  }
  // The fields are taken as UTC as they stand; no session time zone is applied.
  sys_days day =
      sys_days(year{static_cast<int>(t.year)} / month{t.month} / std::chrono::day{t.day});
  return TimePoint(day) + hours{t.hour} + minutes{t.minute} + seconds{t.second} +
         microseconds{t.second_part};
}

MYSQL_TIME ToMySQLTime(TimePoint tp) {
  using namespace std::chrono;
  MYSQL_TIME out{};
  // Floor, not truncation, keeps the time of day non-negative before 1970: one hour before the
  // epoch becomes 1969-12-31 and 23:00, where truncation would give 1970-01-01 and minus one hour.
  sys_days day = floor<days>(tp);
  year_month_day ymd(day);
  auto tod = tp - TimePoint(day);
  // Anything finer than a microsecond is cut off, since MYSQL_TIME cannot carry it.
  hh_mm_ss<microseconds> hms(duration_cast<microseconds>(tod));
  out.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  out.month = static_cast<unsigned>(ymd.month());
  out.day = static_cast<unsigned>(ymd.day());
  out.hour = static_cast<unsigned>(hms.hours().count());
  out.minute = static_cast<unsigned>(hms.minutes().count());
  out.second = static_cast<unsigned>(hms.seconds().count());
  out.second_part = static_cast<unsigned long>(hms.subseconds().count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
  return out;
}

// Numbers after which a connection is not reused: every client-side error (the socket or the
// protocol state is in doubt), a killed connection and a server that shuts down.
bool BreaksConnection(uint16_t number) {
  // For example, 2006 (server has gone away) breaks the connection, while 1062 (duplicate key)
  // leaves it usable.
  return (number >= 2000 && number < 3000) || number == errConnectionKilled ||
         number == errServerShutdown;
}

}  // namespace

// Where the arguments of one execution live while it runs.
struct ParamStorage {
  // Each bind points into the vectors below, which have one slot per argument whatever its type.
  // They must not be resized between binding and execution.
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

// A prepared statement and the buffers its arguments and results live in (reused: a
// connection runs one statement at a time).
struct CachedStmt {
  ParamStorage params;
  // True while the statement handle holds pointers into `binds` and the buffers; Query clears it
  // after rebuilding them.
  bool resultBound = false;
  MYSQL_STMT* stmt = nullptr;
  // The connection's use counter at the last lookup, not a time; the smallest value is evicted
  // first.
  uint64_t lastUse = 0;
  unsigned paramCount = 0;
  // Result layout, refreshed when the statement's column count changes.
  unsigned fieldCount = 0;
  // Shared with the Rows handed out. A new layout replaces the vector instead of changing it, so
  // earlier Rows keep their names.
  std::shared_ptr<const std::vector<std::string>> columns;
  std::vector<ColumnKind> kinds;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> buffers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errs;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;

  ~CachedStmt() {
    if (stmt) mysql_stmt_close(stmt);
  }
};

// Shuts the socket down when the context ends during a call.
class Watch {
 public:
  Watch(Conn& conn, const Context& ctx) : conn_(conn) {
    // Cleared before the callback is registered, because the context may end at once and set it.
    conn_.interrupted_.store(false, std::memory_order_relaxed);
    if (ctx.cancel_state() == nullptr) return;
    // Read here on the calling thread, so that the callback touches only the descriptor and the
    // flag, not the MYSQL handle that the blocked call is using.
    int fd = static_cast<int>(mysql_get_socket(conn.my_));
    std::atomic<bool>* flag = &conn_.interrupted_;
    handle_ = ctx.AfterFunc([flag, fd] {
      // Set before the shutdown, so that the flag is already true when the blocked call wakes up
      // with an error.
      flag->store(true, std::memory_order_release);
      // Shutdown wakes a blocked read or write but keeps the descriptor open, so its number cannot
      // be reused while the client library still holds it.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    });
  }
  // Stops watching; true when the context ended during the call.
  bool Stop() {
    // Stopping comes first: reading the flag first would miss a context that ends between the two
    // steps.
    handle_.Stop();
    return conn_.interrupted_.load(std::memory_order_acquire);
  }

 private:
  Conn& conn_;
  AfterFuncHandle handle_;
};

Conn::Conn(MYSQL* my) : my_(my) {}

Conn::~Conn() {
  // Closes the statements while the connection they belong to is still open.
  stmts_.clear();
  if (my_) mysql_close(my_);
}

Result<std::unique_ptr<Conn>> Conn::Open(const Context& ctx, const DSN& dsn) {
  if (Error e = ctx.Err()) return e;
  LibraryInit();
  MYSQL* my = mysql_init(nullptr);
  if (my == nullptr) return errors::New("mysql: out of memory");
  // From here the Conn owns the handle, so the early returns below close it.
  std::unique_ptr<Conn> conn(new Conn(my));
  conn->parseTime_ = dsn.ParseTime;

  auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultConnectTimeout);
  if (dsn.Timeout > std::chrono::nanoseconds::zero()) timeout = dsn.Timeout;
  if (auto deadline = ctx.Deadline()) {
    // The connect limit is the DSN's timeout, or the default, cut down to what is left of the
    // deadline: 10 s with 3 s left gives 3 s.
    auto left = *deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return DeadlineExceeded();
    timeout = std::min<std::chrono::nanoseconds>(timeout, left);
  }
  // The client library takes whole seconds. Rounding up turns 1.2 s into 2 and 300 ms into 1;
  // rounding down would shorten the limit and turn 300 ms into 0. The connect can therefore
  // outlast the deadline by up to a second.
  auto ceilSeconds = [](std::chrono::nanoseconds d) {
    return static_cast<unsigned>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count()));
  };
  unsigned connectTimeout = ceilSeconds(timeout);
  mysql_optionsv(my, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  if (dsn.ReadTimeout > std::chrono::nanoseconds::zero()) {
    unsigned t = ceilSeconds(dsn.ReadTimeout);
    mysql_optionsv(my, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (dsn.WriteTimeout > std::chrono::nanoseconds::zero()) {
    unsigned t = ceilSeconds(dsn.WriteTimeout);
    mysql_optionsv(my, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  my_bool off = 0;
  mysql_optionsv(my, MYSQL_OPT_RECONNECT, &off);  // a silent reconnect loses prepared statements
  // Refuses LOAD DATA LOCAL, with which the server asks the client to send a file.
  unsigned localInfile = 0;
  mysql_optionsv(my, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, dsn.Charset.c_str());
  // Run by the client library right after the handshake, before the connection is used.
  const std::string sqlMode = "SET SESSION sql_mode = '" + std::string(kSessionSQLMode) + "'";
  mysql_optionsv(my, MYSQL_INIT_COMMAND, sqlMode.c_str());
  std::string init;
  if (!dsn.Collation.empty()) {
    // The collation becomes part of a statement: accept only a plain identifier.
    bool plain = std::all_of(dsn.Collation.begin(), dsn.Collation.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!plain) return errors::New("invalid DSN: invalid collation");
    init = "SET NAMES " + dsn.Charset + " COLLATE " + dsn.Collation;
    // Init commands add up rather than replace each other, so this one runs after the sql_mode
    // statement.
    mysql_optionsv(my, MYSQL_INIT_COMMAND, init.c_str());
  }
  // "true" demands TLS and checks the server's certificate; "skip-verify" demands TLS without that
  // check. Other values leave the library's settings alone.
  if (dsn.TLS == "true" || dsn.TLS == "skip-verify") {
    my_bool on = 1;
    my_bool verify = dsn.TLS == "true" ? 1 : 0;
    mysql_optionsv(my, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(my, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  std::string host;
  unsigned port = 0;
  const char* socketPath = nullptr;
  if (dsn.Net == "unix") {
    unsigned protocol = MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(my, MYSQL_OPT_PROTOCOL, &protocol);
    host = "localhost";
    socketPath = dsn.Addr.c_str();
  } else {
    // Stated explicitly because the library would otherwise take the host name "localhost" to mean
    // the Unix socket.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(my, MYSQL_OPT_PROTOCOL, &protocol);
    host = dsn.Host();
    port = dsn.Port();
  }
  if (mysql_real_connect(my, host.c_str(), dsn.User.c_str(), dsn.Passwd.c_str(),
                         dsn.DBName.empty() ? nullptr : dsn.DBName.c_str(), port, socketPath,
                         0) == nullptr) {
    Error err = conn->ServerError();
    // No Watch runs during the connect, so a context that ended meanwhile is noticed only here.
    // Its error explains the failure better than the library's and takes precedence.
    if (Error done = ctx.Err()) return done;
    return err;
  }
  conn->createdAt = Clock::now();
  conn->returnedAt = conn->createdAt;
  return conn;
}

// Asks the kernel with a zero timeout, so it costs no round trip. Valid only between calls: with a
// command in progress, its pending reply would count as a dead connection. A failed poll also
// counts as dead.
bool Conn::LooksDead() const {
  int fd = static_cast<int>(mysql_get_socket(my_));
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return true;
  return n > 0;  // an idle connection has nothing to read unless the server closed it
}

Error Conn::ServerError() {
  unsigned number = mysql_errno(my_);
  // A failure without an error number says nothing about the connection's state; Finish treats
  // this error as breaking it.
  if (number == 0) return ErrInvalidConn();
  return NewMySQLError(static_cast<uint16_t>(number), mysql_sqlstate(my_), mysql_error(my_));
}

Error Conn::StmtError(CachedStmt* st) {
  unsigned number = mysql_stmt_errno(st->stmt);
  // The statement may have no error of its own when the failure was recorded on the connection.
  if (number == 0) return ServerError();
  return NewMySQLError(static_cast<uint16_t>(number), mysql_stmt_sqlstate(st->stmt),
                       mysql_stmt_error(st->stmt));
}

Error Conn::Finish(Error err, const Context& ctx, bool interrupted) {
  // The socket has been shut down, so the connection is lost even if the call itself succeeded,
  // and its result is discarded. The context's error is preferred, then the call's.
  if (interrupted) {
    broken_ = true;
    Error done = ctx.Err();
    return done ? done : (err ? err : ErrInvalidConn());
  }
  if (!err) return err;
  if (const auto* my = dynamic_cast<const MySQLError*>(err.node())) {
    if (BreaksConnection(my->Number)) broken_ = true;
  } else if (errors::Is(err, ErrInvalidConn())) {
    broken_ = true;
  }
  return err;
}

namespace {

// These overloads let Guarded take the error from calls that return a plain Error as well as from
// those that return a Result.
Error ErrorOf(const Error& err) { return err; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}

}  // namespace

// Calls must not nest: an inner Watch would clear the interrupted flag that the outer one relies
// on. A broken connection or an ended context is reported before anything is sent, so in those
// cases the statement has not run.
template <class Call>
auto Conn::Guarded(const Context& ctx, Call&& call) -> decltype(call()) {
  if (broken_) return ErrBadConn();
  if (Error e = ctx.Err()) return e;
  Watch watch(*this, ctx);
  auto r = call();
  bool interrupted = watch.Stop();
  Error err = Finish(ErrorOf(r), ctx, interrupted);
  if (err) return err;
  return r;
}

// The returned pointer belongs to the cache and is good only until a later call evicts that
// statement.
Result<CachedStmt*> Conn::Stmt(std::string_view query) {
  ++useCounter_;
  auto it = stmts_.find(query);
  if (it != stmts_.end()) {
    it->second->lastUse = useCounter_;
    return it->second.get();
  }
  if (stmts_.size() >= kMaxCachedStatements) {
    // Evicts the least recently used statement by a linear scan: with last uses 5, 2 and 9, the
    // one with 2 goes. Erasing it also closes it on the server. The room is made before preparing,
    // so it stays evicted even if the new prepare fails.
    auto oldest = std::min_element(stmts_.begin(), stmts_.end(), [](const auto& a, const auto& b) {
      return a.second->lastUse < b.second->lastUse;
    });
    stmts_.erase(oldest);
  }
  auto st = std::make_unique<CachedStmt>();
  st->stmt = mysql_stmt_init(my_);
  if (st->stmt == nullptr) return ServerError();
  if (mysql_stmt_prepare(st->stmt, query.data(), static_cast<unsigned long>(query.size())) != 0) {
    // Nothing has been cached yet; `st` closes the failed handle on return, after the error has
    // been read from it.
    return StmtError(st.get());
  }
  st->paramCount = mysql_stmt_param_count(st->stmt);
  st->lastUse = useCounter_;
  CachedStmt* raw = st.get();
  stmts_.emplace(std::string(query), std::move(st));
  return raw;
}

namespace {

// Binds the arguments; the storage vectors must outlive the execution.
Error BindParams(MYSQL_STMT* stmt, std::span<const Value> args, std::vector<MYSQL_BIND>& binds,
                 std::vector<int64_t>& ints, std::vector<double>& doubles,
                 std::vector<MYSQL_TIME>& times, std::vector<unsigned long>& lengths) {
  size_t n = args.size();
  // All the vectors get their full size before the loop takes addresses of their elements; growing
  // one later would leave earlier binds dangling.
  binds.assign(n, MYSQL_BIND{});
  ints.assign(n, 0);
  doubles.assign(n, 0);
  times.assign(n, MYSQL_TIME{});
  lengths.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds[i];
    const auto& v = args[i].get();
    // The case numbers are the positions of the alternatives in Value: null, int64, uint64,
    // double, string, Blob, then time. Changing that order means changing this switch.
    switch (v.index()) {
      case 0:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case 1:
        ints[i] = std::get<int64_t>(v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        break;
      case 2:
        // The signed slot only carries the bits, and is_unsigned tells the library how to read
        // them: 18446744073709551615 is stored as -1 and still sent as itself.
        ints[i] = static_cast<int64_t>(std::get<uint64_t>(v));
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
        break;
      case 3:
        doubles[i] = std::get<double>(v);
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
        break;
      case 4: {
        const std::string& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        // The API wants a non-const pointer but only reads parameters. The text is not copied, so
        // `args` must stay alive until the execution ends.
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lengths[i] = s.size();
        b.length = &lengths[i];
        break;
      }
      case 5: {
        const std::string& s = std::get<Blob>(v).data;
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        lengths[i] = s.size();
        b.length = &lengths[i];
        break;
      }
      default:
        times[i] = ToMySQLTime(std::get<TimePoint>(v));
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
        break;
    }
  }
  if (n > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return NewMySQLError(static_cast<uint16_t>(mysql_stmt_errno(stmt)), mysql_stmt_sqlstate(stmt),
                         mysql_stmt_error(stmt));
  }
  return Error();
}

Error ArgCountError(unsigned want, size_t got) {
  return errors::New("sql: expected " + std::to_string(want) + " arguments, got " +
                     std::to_string(got));
}

// Reads and drops any result of a text-protocol statement.
void DrainText(MYSQL* my) {
  // A CALL, for instance, returns its result sets and then a status. Whatever is left unread would
  // make the next command fail as out of sync. mysql_next_result gives 0 while another result
  // follows; -1 or an error ends the loop.
  do {
    if (MYSQL_RES* res = mysql_store_result(my)) mysql_free_result(res);
  } while (mysql_next_result(my) == 0);
}

}  // namespace

// A successful null means that the statement cannot be prepared and the caller should send it as
// text. That happens only with kNull and no arguments, as the text form has no place for them.
Result<CachedStmt*> Conn::Execute(std::string_view query, std::span<const Value> args,
                                  Unpreparable unpreparable) {
  auto st = Stmt(query);
  if (!st.ok()) {
    const auto* my = errors::As<MySQLError>(st.error());
    // Some statements cannot be prepared; without arguments they can go as plain text.
    constexpr uint16_t kUnsupportedPS = 1295;
    if (unpreparable == Unpreparable::kNull && args.empty() && my != nullptr &&
        my->Number == kUnsupportedPS) {
      return nullptr;
    }
    return st.error();
  }
  CachedStmt* s = *st;
  // mysql_stmt_bind_param takes no count and reads one bind per placeholder, so a short list would
  // be read past its end. Two placeholders and one argument give "expected 2 arguments, got 1".
  if (s->paramCount != args.size()) return ArgCountError(s->paramCount, args.size());
  ParamStorage& ps = s->params;
  if (Error e = BindParams(s->stmt, args, ps.binds, ps.ints, ps.doubles, ps.times, ps.lengths)) {
    return e;
  }
  if (mysql_stmt_execute(s->stmt) != 0) return StmtError(s);
  return s;
}

Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view query,
                              std::span<const Value> args) {
  return Guarded(ctx, [&]() -> Result<ExecResult> {
    auto st = Execute(query, args, Unpreparable::kNull);
    if (!st.ok()) return st.error();
    CachedStmt* s = *st;
    if (s == nullptr) {
      if (mysql_real_query(my_, query.data(), query.size()) != 0) return ServerError();
      // Read before DrainText, because moving to a later result overwrites both numbers.
      ExecResult r{static_cast<int64_t>(mysql_affected_rows(my_)),
                   static_cast<int64_t>(mysql_insert_id(my_))};
      DrainText(my_);
      return r;
    }
    ExecResult r{static_cast<int64_t>(mysql_stmt_affected_rows(s->stmt)),
                 static_cast<int64_t>(mysql_stmt_insert_id(s->stmt))};
    // The statement produced rows that Exec does not return. They are read in full and then freed,
    // so the connection is ready for the next command.
    if (mysql_stmt_field_count(s->stmt) > 0) {
      if (mysql_stmt_store_result(s->stmt) != 0) return StmtError(s);
    }
    mysql_stmt_free_result(s->stmt);
    return r;
  });
}

namespace {

void SetUpResultBinds(CachedStmt* s, bool parseTime) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(s->stmt);
  unsigned n = mysql_stmt_field_count(s->stmt);
  s->fieldCount = n;
  auto columns = std::make_shared<std::vector<std::string>>(n);
  // As in BindParams, all vectors are sized before their addresses go into the binds. Without
  // metadata each column stays kBytes with an empty name.
  s->kinds.assign(n, ColumnKind::kBytes);
  s->binds.assign(n, MYSQL_BIND{});
  s->buffers.assign(n, {});
  s->lengths.assign(n, 0);
  s->nulls.assign(n, 0);
  s->errs.assign(n, 0);
  s->ints.assign(n, 0);
  s->doubles.assign(n, 0);
  s->times.assign(n, MYSQL_TIME{});
  MYSQL_FIELD* fields = meta ? mysql_fetch_fields(meta) : nullptr;
  for (unsigned i = 0; i < n; ++i) {
    MYSQL_BIND& b = s->binds[i];
    if (fields) {
      (*columns)[i] = std::string(fields[i].name, fields[i].name_length);
      s->kinds[i] = KindOf(fields[i], parseTime);
    }
    b.length = &s->lengths[i];
    b.is_null = &s->nulls[i];
    b.error = &s->errs[i];
    switch (s->kinds[i]) {
      case ColumnKind::kInt:
      case ColumnKind::kUInt:
        // Integers of each width are fetched as 64 bits; the library widens them.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s->ints[i];
        b.is_unsigned = s->kinds[i] == ColumnKind::kUInt;
        break;
      case ColumnKind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s->doubles[i];
        break;
      case ColumnKind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s->times[i];
        break;
      case ColumnKind::kBytes:
        // Only a starting size: Query fetches a longer value again into a string of its own, so
        // this buffer never grows and its bound address stays good.
        s->buffers[i].resize(kInitialColumnBuffer);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s->buffers[i].data();
        b.buffer_length = s->buffers[i].size();
        break;
    }
  }
  // Freed only now because `fields` points into it; the names have been copied.
  if (meta) mysql_free_result(meta);
  s->columns = std::move(columns);
}

}  // namespace

Result<Rows> Conn::Query(const Context& ctx, std::string_view query, std::span<const Value> args) {
  return Guarded(ctx, [&]() -> Result<Rows> {
    // With kFail a successful result is never null, so `s` can be used without a check.
    auto st = Execute(query, args, Unpreparable::kFail);
    if (!st.ok()) return st.error();
    CachedStmt* s = *st;
    unsigned n = mysql_stmt_field_count(s->stmt);
    // A statement without a result set, such as an UPDATE, gives empty Rows rather than an error.
    if (n == 0) return Rows(std::vector<std::string>{}, {});
    if (n != s->fieldCount || s->binds.size() != n) {
      SetUpResultBinds(s, parseTime_);
      s->resultBound = false;
    }
    // The binding survives executions of the statement; it is redone only when the
    // statement's columns change.
    if (!s->resultBound) {
      if (mysql_stmt_bind_result(s->stmt, s->binds.data()) != 0) return StmtError(s);
      s->resultBound = true;
    }
    std::vector<Value> cells;
    cells.reserve(n);
    Error fetchErr;
    for (;;) {
      int rc = mysql_stmt_fetch(s->stmt);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 is an error. A truncated row has its own return code and goes on to the copying
      // below, where the long cells are completed.
      if (rc == 1) {
        fetchErr = StmtError(s);
        break;
      }
      for (unsigned i = 0; i < n; ++i) {
        // Tested first because the column's buffer may still hold the value of an earlier row.
        if (s->nulls[i]) {
          cells.emplace_back();
          continue;
        }
        switch (s->kinds[i]) {
          case ColumnKind::kInt:
            cells.emplace_back(s->ints[i]);
            break;
          case ColumnKind::kUInt:
            // Restores the bits the library stored in the signed slot: -1 becomes
            // 18446744073709551615.
            cells.emplace_back(static_cast<uint64_t>(s->ints[i]));
            break;
          case ColumnKind::kDouble:
            cells.emplace_back(s->doubles[i]);
            break;
          case ColumnKind::kTime:
            cells.emplace_back(FromMySQLTime(s->times[i]));
            break;
          case ColumnKind::kBytes: {
            unsigned long len = s->lengths[i];
            // `len` is the value's full length even when the buffer took only part of it. With a
            // 256-byte buffer, 200 bytes are copied directly, while 300 bytes are fetched again.
            if (len <= s->binds[i].buffer_length) {
              cells.emplace_back(std::string_view(s->buffers[i].data(), len));
            } else {
              std::string full(len, '\0');
              MYSQL_BIND one{};
              unsigned long got = 0;
              one.buffer_type = MYSQL_TYPE_STRING;
              one.buffer = full.data();
              one.buffer_length = len;
              one.length = &got;
              // Reads the column again from offset 0 of the current row, so it must happen before
              // the next fetch.
              if (mysql_stmt_fetch_column(s->stmt, &one, i, 0) != 0) {
                fetchErr = StmtError(s);
              }
              cells.emplace_back(std::move(full));
            }
            break;
          }
        }
      }
      // A break inside the switch cannot leave the row loop, so a failed refetch is acted on here,
      // after the row's other columns.
      if (fetchErr) break;
    }
    // Runs on failure too: rows left unread would block the next command on this connection.
    mysql_stmt_free_result(s->stmt);
    if (fetchErr) return fetchErr;
    // The cells lie flat, row after row: 3 rows of 2 columns give 6 values, with the second row
    // starting at index 2.
    return Rows(s->columns, std::move(cells));
  });
}

Error Conn::Prepare(const Context& ctx, std::string_view query) {
  // Only fills the cache; a later Exec or Query with the same text finds the statement there,
  // unless it has been evicted.
  return Guarded(ctx, [&] { return Stmt(query).error(); });
}

Error Conn::Simple(const Context& ctx, std::string_view query) {
  return Guarded(ctx, [&]() -> Error {
    // Goes straight to the text protocol, bypassing the statement cache; rows, if any, are
    // dropped.
    if (mysql_real_query(my_, query.data(), query.size()) != 0) return ServerError();
    DrainText(my_);
    return Error();
  });
}

Error Conn::Ping(const Context& ctx) {
  return Guarded(ctx, [&]() -> Error {
    // Open turned reconnecting off, so a lost connection shows up as an error here instead of
    // being silently replaced.
    if (mysql_ping(my_) != 0) return ServerError();
    return Error();
  });
}

}  // namespace velto::mysql::internal
