#!/usr/bin/env python3
"""Turns the query catalogue (SQL files plus their signatures) into typed C++.

Each statement is one SQL file whose first line is "-- name: <Method> :<kind>"; the file's
whole text is the statement sent to the server. Signatures live in TOML files beside the SQL
files (see queries/routes.toml). Row records and enum types come from models.toml.

A :one or :many statement is vouched for as a plain read (it writes nothing, takes no lock and
draws no sequence value, so sending it twice is harmless) unless its signature says
`plain_read = false`; its generated code runs it through QueryReadContext/QueryRowReadContext,
which may send it again after a lost connection. The generator refuses to vouch for a text that
is not a SELECT or that holds a locking clause, INTO, or a function with an effect.

Usage:
  sqlgen.py --models models.toml --queries DIR --out DIR --namespace velto::db
            [--models-include pkg/db/models_generated.h] [--emit-models]
            [--header-name querier_generated.h] [--interface Querier]

Outputs (in --out): models_generated.h/.cc (with --emit-models), the querier header, and one
"<sql file stem>.sql_generated.cc" per statement. The build runs this; nothing it writes is
edited by hand.
"""
import argparse
import glob
import os
import re
import sys
import tomllib

KINDS = {"one", "many", "exec", "execresult", "execrows"}
READ_KINDS = {"one", "many"}
# What a statement vouched for as a plain read may not hold (matched without case, on words).
NOT_PLAIN_READ = [r"\bfor\s+update\b", r"\bfor\s+share\b", r"\block\s+in\s+share\s+mode\b",
                  r"\binto\b", r"\bnextval\b", r"\bsetval\b", r"\blastval\b",
                  r"\bnext\s+value\s+for\b", r"\bget_lock\b", r"\brelease_lock\b",
                  r"\bsleep\b", r"\blast_insert_id\s*\(\s*[^)\s]", r"\bupdate\b", r"\bdelete\b",
                  r"\binsert\b", r"\breplace\s+into\b", r"\bcall\b"]
SCALARS = {
    "string": "std::string", "bool": "bool", "int16": "int16_t", "int32": "int32_t",
    "int64": "int64_t", "uint32": "uint32_t", "uint64": "uint64_t", "float64": "double",
    "bytes": "mysql::Bytes", "rawjson": "mysql::RawJSON", "datetime": "mysql::TimePoint",
    "StringSlice": "dbtype::StringSlice", "NullHealthcheck": "dbtype::NullHealthcheck",
    "ContainerStatus": "dbtype::ContainerStatus",
}
NULLABLE = {"string", "bool", "int16", "int32", "int64", "datetime"}
ZERO_INIT = {"bool": " = false", "int16": " = 0", "int32": " = 0", "int64": " = 0",
             "uint32": " = 0", "uint64": " = 0", "float64": " = 0"}


class GenError(Exception):
    pass


def field_name(column):
    parts = column.split("_")
    return "".join("ID" if p == "id" else (p[:1].upper() + p[1:]) for p in parts if p)


def snake(name):
    s = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name)
    return s.lower()


class Models:
    def __init__(self, data, ns):
        self.ns = ns  # where the row records and enum types live
        self.enums = data.get("enums", {})
        self.enum_methods = data.get("enum_methods", {})
        self.records = {}  # record name -> [(field, type, column)]
        self.tables = {}
        for table, table_def in data.get("tables", {}).items():
            cols = []
            for entry in table_def["columns"]:
                column, typ = entry.split()
                cols.append((field_name(column), typ, column))
            self.records[table_def["record"]] = cols
            self.tables[table] = table_def["record"]

    def cpp_type(self, typ):
        if typ.startswith("[]"):
            return "std::vector<%s>" % self.cpp_type(typ[2:])
        if typ.endswith("?"):
            base = typ[:-1]
            if base not in NULLABLE:
                raise GenError("type %s cannot be nullable" % typ)
            return "mysql::Null<%s>" % SCALARS[base]
        if typ in SCALARS:
            return SCALARS[typ]
        if typ in self.enums or typ in self.records:
            # Qualified: a field may carry the name of its own type (`Project Project`).
            return "::%s::%s" % (self.ns, typ)
        raise GenError("unknown type %s" % typ)

    def zero(self, typ):
        return ZERO_INIT.get(typ, "")


def cpp_string(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20:
            out.append("\\%03o" % ord(ch))
        else:
            out.append(ch)
    # Split into one literal per line of SQL for readability.
    joined = "".join(out)
    pieces = joined.split("\\n")
    lines = []
    for i, p in enumerate(pieces):
        if i < len(pieces) - 1:
            lines.append('"%s\\n"' % p)
        elif p:
            lines.append('"%s"' % p)
    return "\n    ".join(lines) if lines else '""'


def visit_lines(record, fields):
    """Equality and a visitor over (tag, field) pairs in field order."""
    out = ["", "  friend bool operator==(const %s&, const %s&) = default;" % (record, record),
           "  // Calls fn(tag, field) for every field, in order.",
           "  template <class Self, class Fn>",
           "  static void VisitFields(Self& self, Fn&& fn) {"]
    for f, tag in fields:
        out.append('    fn("%s", self.%s);' % (tag, f))
    out.append("  }")
    return out


def emit_models(models, ns, out, include_dir):
    h = ["// Generated by pkg/db/sqlgen.py from models.toml. Do not edit.",
         "#pragma once", "", "#include <array>", "#include <cstdint>", "#include <string>",
         "#include <string_view>", "",
         '#include "pkg/base/error.h"', '#include "pkg/db/types/types.h"',
         '#include "pkg/mysql/value.h"', "", "namespace %s {" % ns, ""]
    for name, values in models.enums.items():
        h += [
            "// Values of an enumerated column; any text the column holds is accepted.",
            "class %s {" % name,
            " public:",
            "  %s() = default;" % name,
            "  explicit %s(std::string v) : v_(std::move(v)) {}" % name,
            "  const std::string& str() const { return v_; }",
            "  Error Scan(const mysql::Value& v);",
            "  mysql::Value Value() const { return mysql::Value(v_); }",
        ]
        for m in models.enum_methods.get(name, []):
            h.append("  " + m)
        h.append("  // The values the schema declares, in declaration order.")
        h.append("  static constexpr std::array<std::string_view, %d> kValues{%s};" % (
            len(values), ", ".join('"%s"' % v for v in values)))
        h += [
            "  friend bool operator==(const %s&, const %s&) = default;" % (name, name),
            "", " private:", "  std::string v_;", "};"]
        for v in values:
            const = name + "".join(p[:1].upper() + p[1:] for p in re.split(r"[_\-]", v.lower()))
            h.append('inline const %s %s{"%s"};' % (name, const, v))
        h.append("")
    for record, cols in models.records.items():
        h.append("struct %s {" % record)
        for f, t, c in cols:
            h.append("  %s %s%s;  // db:\"%s\"" % (models.cpp_type(t), f, models.zero(t), c))
        h += visit_lines("::%s::%s" % (ns, record), [(f, c) for f, _, c in cols])
        h.append("};")
        h.append("")
    h.append("}  // namespace %s" % ns)
    write(out, "models_generated.h", h)
    cc = ["// Generated by pkg/db/sqlgen.py from models.toml. Do not edit.",
          '#include "%s/models_generated.h"' % include_dir, '#include "pkg/db/bind.h"', "",
          "namespace %s {" % ns, ""]
    for name in models.enums:
        cc += ["Error %s::Scan(const mysql::Value& v) {" % name,
               '  return internal::ScanEnum(v, v_, "%s");' % name, "}", ""]
    cc.append("}  // namespace %s" % ns)
    write(out, "models_generated.cc", cc)


class Query:
    def __init__(self, models, sqldir, entry):
        self.file = entry["file"]
        path = os.path.join(sqldir, self.file)
        with open(path, encoding="utf-8", newline="") as f:
            self.text = f.read()
        first = self.text.split("\n", 1)[0]
        m = re.fullmatch(r"-- name: (\w+) :(\w+)", first)
        if not m or m.group(2) not in KINDS:
            raise GenError("%s: first line must be '-- name: <Method> :<kind>'" % self.file)
        if not self.text.endswith("\n"):
            raise GenError("%s: the statement must end with a line break" % self.file)
        self.name, self.kind = m.group(1), m.group(2)
        self.params = []
        for p in entry.get("params", []):
            pname, ptype = p.split()
            self.params.append((pname, ptype))
        # `bind` names the fields in placeholder order when a statement binds one field more
        # than once (an upsert's update clause repeating its values); by default each field is
        # bound once, in record order.
        self.binds = entry.get("bind", [n for n, _ in self.params])
        self.returns = entry.get("returns")
        self.row = [tuple(r.split()) for r in entry.get("row", [])]
        self.in_interface = entry.get("interface", True)
        self.plain_read = entry.get("plain_read", self.kind in READ_KINDS)
        self.entry_keys = set(entry)
        self.models = models
        self.check()

    def check(self):
        markers = re.findall(r"/\*SLICE:(\w+)\*/\?", self.text)
        qmarks = self.text.count("?")
        names = [n for n, _ in self.params]
        if "bind" in self.entry_keys:
            unknown = sorted(set(self.binds) - set(names))
            if unknown:
                raise GenError("%s: bind names %s, which are not parameters" % (self.file, unknown))
            unbound = [n for n in names if n not in self.binds]
            if unbound:
                raise GenError("%s: parameters %s are never bound" % (self.file, unbound))
            lists = [n for n, t in self.params if t.startswith("[]") and self.binds.count(n) > 1]
            if lists:
                raise GenError("%s: list parameters %s cannot be bound twice" % (self.file, lists))
            if qmarks != len(self.binds):
                raise GenError("%s: %d placeholders but %d bindings" % (self.file, qmarks, len(self.binds)))
        elif qmarks != len(self.params):
            raise GenError("%s: %d placeholders but %d parameters" % (self.file, qmarks, len(self.params)))
        slices = [snake(n) for n, t in self.params if t.startswith("[]")]
        if sorted(markers) != sorted(slices):
            raise GenError("%s: list markers %s do not match list parameters %s" % (self.file, markers, slices))
        if self.kind in ("one", "many") and not self.returns:
            raise GenError("%s: a :%s statement needs `returns`" % (self.file, self.kind))
        if self.plain_read:
            if self.kind not in READ_KINDS:
                raise GenError("%s: only a :one or :many statement can be a plain read" % self.file)
            body = self.text.split("\n", 1)[1]
            words = re.sub(r"'[^']*'", "''", body)  # literals may say anything
            if not re.match(r"\s*(select|with)\b", words, re.I):
                raise GenError("%s: a plain read must be a SELECT; set plain_read = false" % self.file)
            for pattern in NOT_PLAIN_READ:
                if re.search(pattern, words, re.I):
                    raise GenError("%s: not a plain read (%s); set plain_read = false"
                                   % (self.file, re.search(pattern, words, re.I).group(0)))

    @property
    def stem(self):
        return os.path.splitext(self.file)[0]

    def param_record(self):
        return self.name + "Params" if len(self.params) > 1 else None

    def result_type(self):
        r = self.returns
        if r is None:
            return None
        if self.row:
            return r
        return self.models.cpp_type(r)

    def signature(self, qualified=""):
        ret = {"one": "Result<%s>" % self.result_type(),
               "many": "Result<std::vector<%s>>" % self.result_type(),
               "exec": "Error", "execresult": "Result<mysql::ExecResult>",
               "execrows": "Result<int64_t>"}[self.kind]
        args = ["const Context& ctx", "DBTX& db"]
        if len(self.params) == 1:
            n, t = self.params[0]
            args.append("const %s& %s" % (self.models.cpp_type(t), n))
        elif self.params:
            args.append("const %s& arg" % self.param_record())
        return "%s %s%s(%s) const" % (ret, qualified, self.name, ", ".join(args))

    def scan_targets(self, var):
        r = self.returns
        if self.row:
            targets = []
            for fname, ftype in self.row:
                if ftype in self.models.records:
                    targets += ["%s.%s.%s" % (var, fname, f) for f, _, _ in self.models.records[ftype]]
                else:
                    targets.append("%s.%s" % (var, fname))
            return targets
        if r in self.models.records:
            return ["%s.%s" % (var, f) for f, _, _ in self.models.records[r]]
        return [var]

    def body(self):
        out = []
        rt = self.result_type()
        fail = "return e;"
        if self.kind == "one":
            # One object returned on every path, so that the compiler builds the record in
            # the caller's place instead of moving it there.
            out.append("  Result<%s> out(std::in_place);" % rt)
            fail = "{ out = std::move(e); return out; }"
        has_slice = any(t.startswith("[]") for _, t in self.params)
        if has_slice:
            out.append("  std::string query(k%s);" % self.name)
        else:
            out.append("  const std::string_view query = k%s;" % self.name)
        out.append("  std::vector<mysql::Value> args;")
        if self.params:
            out.append("  args.reserve(%d);" % len(self.binds))
        types = dict(self.params)
        for n in self.binds:
            t = types[n]
            expr = n if len(self.params) == 1 else "arg." + n
            if t.startswith("[]"):
                out.append('  ::velto::db::internal::ExpandSlice(query, "%s", %s.size());' % (snake(n), expr))
                out.append("  for (const auto& v : %s) {" % expr)
                out.append("    if (Error e = ::velto::db::internal::Append(args, v)) %s" % fail)
                out.append("  }")
            else:
                out.append("  if (Error e = ::velto::db::internal::Append(args, %s)) %s" % (expr, fail))
        query_row = "QueryRowReadContext" if self.plain_read else "QueryRowContext"
        query_rows = "QueryReadContext" if self.plain_read else "QueryContext"
        if self.kind == "one":
            out.append("  mysql::Row row = db.%s(ctx, query, args);" % query_row)
            out.append("  %s& i = *out;" % rt)
            out.append("  if (Error e = row.Scan(%s)) out = std::move(e);" % ", ".join(self.scan_targets("i")))
            out.append("  return out;")
        elif self.kind == "many":
            out.append("  Result<mysql::Rows> rows = db.%s(ctx, query, args);" % query_rows)
            out.append("  if (!rows.ok()) return rows.error();")
            out.append("  std::vector<%s> items;" % rt)
            out.append("  while (rows->Next()) {")
            out.append("    %s& i = items.emplace_back();" % rt)
            # Each row is read once: its cells are moved into the record, not copied.
            out.append("    if (Error e = rows->ScanConsume(%s)) {" % ", ".join(self.scan_targets("i")))
            out.append("      rows->Close().Ignore();")
            out.append("      return e;")
            out.append("    }")
            out.append("  }")
            out.append("  if (Error e = rows->Close()) return e;")
            out.append("  if (Error e = rows->Err()) return e;")
            out.append("  return items;")
        elif self.kind == "exec":
            out.append("  return db.ExecContext(ctx, query, args).error();")
        elif self.kind == "execresult":
            out.append("  return db.ExecContext(ctx, query, args);")
        else:
            out.append("  Result<mysql::ExecResult> r = db.ExecContext(ctx, query, args);")
            out.append("  if (!r.ok()) return r.error();")
            out.append("  return r->RowsAffected;")
        return out


def emit_querier(queries, models, ns, header, models_include, interface, out, include_dir):
    h = ["// Generated by pkg/db/sqlgen.py from the query catalogue. Do not edit.",
         "#pragma once", "", "#include <array>", "#include <cstdint>", "#include <string>",
         "#include <string_view>", "#include <vector>", "", '#include "pkg/base/context.h"', '#include "pkg/base/result.h"',
         '#include "%s"' % models_include, '#include "pkg/mysql/mysql.h"', "",
         "namespace %s {" % ns, "", "using DBTX = mysql::DBTX;", ""]
    for q in queries:
        if q.param_record():
            h.append("struct %s {" % q.param_record())
            for n, t in q.params:
                h.append("  %s %s%s;  // db:\"%s\"" % (models.cpp_type(t), n, models.zero(t), snake(n)))
            h += visit_lines("::%s::%s" % (ns, q.param_record()), [(n, snake(n)) for n, _ in q.params])
            h.append("};")
            h.append("")
        if q.row:
            h.append("struct %s {" % q.returns)
            for fname, ftype in q.row:
                h.append("  %s %s%s;  // db:\"%s\"" % (models.cpp_type(ftype), fname, models.zero(ftype), snake(fname)))
            h.append("")
            h.append("  // The fields above, in order: code that copies the row field by field holds its")
            h.append("  // own list against this one, so a new column cannot pass it by unnoticed.")
            h.append("  static constexpr std::array<std::string_view, %d> kFields{%s};" % (
                len(q.row), ", ".join('"%s"' % f for f, _ in q.row)))
            h.append("};")
            h.append("")
    h.append("// The statement texts, sent exactly so.")
    for q in queries:
        h.append("extern const std::string_view k%s;" % q.name)
    h.append("")
    h += ["// One catalogued statement, for code that goes over the whole catalogue (tests that",
          "// prepare every text against the schema, counts by kind).",
          "struct StatementInfo {",
          "  std::string_view Name;",
          "  std::string_view Kind;  // \":one\", \":many\", \":exec\", \":execresult\" or \":execrows\"",
          "  std::string_view Text;  // the same text as k<Name>",
          "  bool InInterface;       // declared by %s, not only by Queries" % interface,
          "  bool PlainRead;         // vouched for as a read that may be sent twice",
          "};",
          "",
          "// Every statement of the catalogue, by name.",
          "extern const std::array<StatementInfo, %d> kAllStatements;" % len(queries),
          ""]
    h.append("// Every catalogued statement. Implementations keep no state.")
    h.append("class %s {" % interface)
    h.append(" public:")
    h.append("  virtual ~%s() = default;" % interface)
    for q in queries:
        if q.in_interface:
            h.append("  virtual %s = 0;" % q.signature())
    h.append("};")
    h.append("")
    h.append("// The catalogue; any two values behave alike. Thread-safe. Not final: a test fake")
    h.append("// derives from it and overrides only the statements its code under test runs.")
    h.append("class Queries : public %s {" % interface)
    h.append(" public:")
    for q in queries:
        h.append("  %s%s;" % (q.signature(), " override" if q.in_interface else ""))
    h.append("};")
    h.append("")
    h.append("// The shared catalogue instance.")
    h.append("extern %s& Query;" % interface)
    h.append("")
    h.append("}  // namespace %s" % ns)
    write(out, header, h)
    inc = include_dir + "/" + header
    cc = ["// Generated by pkg/db/sqlgen.py. Do not edit.", '#include "%s"' % inc, "",
          "namespace %s {" % ns, "namespace {", "Queries gQueries;", "}  // namespace",
          "%s& Query = gQueries;" % interface, "",
          "// The texts are constants, initialized before any code runs, so copying their views",
          "// here is safe in any order of initialization.",
          "const std::array<StatementInfo, %d> kAllStatements{{" % len(queries)]
    for q in queries:
        cc.append('    {"%s", ":%s", k%s, %s, %s},' % (q.name, q.kind, q.name,
                                                     "true" if q.in_interface else "false",
                                                     "true" if q.plain_read else "false"))
    cc += ["}};", "", "}  // namespace %s" % ns]
    write(out, "queries_generated.cc", cc)
    for q in queries:
        src = ["// Generated by pkg/db/sqlgen.py from queries/%s. Do not edit." % q.file,
               '#include "%s"' % inc, '#include "pkg/db/bind.h"', "",
               "namespace %s {" % ns, "",
               "constexpr std::string_view k%s =\n    %s;" % (q.name, cpp_string(q.text)), "",
               q.signature("Queries::") + " {"]
        src += q.body()
        src += ["}", "", "}  // namespace %s" % ns]
        write(out, q.stem + ".sql_generated.cc", src)


def write(outdir, name, lines):
    path = os.path.join(outdir, name)
    text = "\n".join(lines) + "\n"
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the timestamp so nothing rebuilds
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--models", required=True)
    ap.add_argument("--queries", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--namespace", default="velto::db")
    ap.add_argument("--models-include", default="pkg/db/models_generated.h")
    ap.add_argument("--models-namespace", default="")
    ap.add_argument("--include-dir", default="pkg/db")
    ap.add_argument("--emit-models", action="store_true")
    ap.add_argument("--header-name", default="querier_generated.h")
    ap.add_argument("--interface", default="Querier")
    a = ap.parse_args()
    try:
        with open(a.models, "rb") as f:
            models = Models(tomllib.load(f), a.models_namespace or a.namespace)
        os.makedirs(a.out, exist_ok=True)
        if a.emit_models:
            emit_models(models, a.namespace, a.out, a.include_dir)
        queries = []
        for sig in sorted(glob.glob(os.path.join(a.queries, "*.toml"))):
            with open(sig, "rb") as f:
                for entry in tomllib.load(f).get("query", []):
                    queries.append(Query(models, a.queries, entry))
        sql_files = {os.path.basename(p) for p in glob.glob(os.path.join(a.queries, "*.sql"))}
        described = {q.file for q in queries}
        if sql_files != described:
            raise GenError("SQL files without a signature: %s; signatures without a file: %s"
                           % (sorted(sql_files - described), sorted(described - sql_files)))
        names = [q.name for q in queries]
        if len(set(names)) != len(names):
            raise GenError("duplicate statement names")
        queries.sort(key=lambda q: q.name)
        emit_querier(queries, models, a.namespace, a.header_name, a.models_include, a.interface, a.out, a.include_dir)
    except (GenError, KeyError, ValueError) as e:
        print("sqlgen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
