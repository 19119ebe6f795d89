#!/usr/bin/env python3
"""The generator refuses catalogues that cannot be right, with a message naming the file."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "sqlgen.py")
MODELS = os.path.join(HERE, "models.toml")


def run(files):
    with tempfile.TemporaryDirectory() as d:
        q = os.path.join(d, "queries")
        os.makedirs(q)
        for name, text in files.items():
            with open(os.path.join(q, name), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, GEN, "--models", MODELS, "--queries", q,
                            "--out", os.path.join(d, "out"), "--emit-models"],
                           capture_output=True, text=True)
        out = {}
        if p.returncode == 0:
            for name in os.listdir(os.path.join(d, "out")):
                with open(os.path.join(d, "out", name)) as f:
                    out[name] = f.read()
        return p.returncode, p.stderr, out


GOOD_SQL = "-- name: FindRegion :one\nSELECT pk, id, name, platform, can_schedule FROM regions WHERE id = ?\n"
GOOD_SIG = '[[query]]\nfile = "region_find.sql"\nparams = ["id string"]\nreturns = "Region"\n'


class SqlgenTest(unittest.TestCase):
    def test_good_catalogue(self):
        code, err, out = run({"region_find.sql": GOOD_SQL, "a.toml": GOOD_SIG})
        self.assertEqual(code, 0, err)
        self.assertIn("region_find.sql_generated.cc", out)
        src = out["region_find.sql_generated.cc"]
        self.assertIn('"-- name: FindRegion :one\\n"', src)
        self.assertIn("Result<::velto::db::Region> Queries::FindRegion", src)

    def test_row_field_list(self):
        # A returned row lists its fields, in order, for code that copies it field by field.
        sig = ('[[query]]\nfile = "region_find.sql"\nparams = ["id string"]\n'
               'returns = "RegionRow"\nrow = ["Pk uint64", "ID string", "Name string?"]\n')
        code, err, out = run({"region_find.sql": GOOD_SQL, "a.toml": sig})
        self.assertEqual(code, 0, err)
        self.assertIn('static constexpr std::array<std::string_view, 3> kFields{"Pk", "ID", '
                      '"Name"};', out["querier_generated.h"])

    def test_statement_list(self):
        # Every statement appears once in kAllStatements, in name order, with its kind and
        # whether the interface declares it.
        sql2 = "-- name: DropRegion :exec\nDELETE FROM regions WHERE id = ?\n"
        sig2 = ('[[query]]\nfile = "region_drop.sql"\nparams = ["id string"]\n'
                'interface = false\n')
        code, err, out = run({"region_find.sql": GOOD_SQL, "region_drop.sql": sql2,
                              "a.toml": GOOD_SIG + sig2})
        self.assertEqual(code, 0, err)
        self.assertIn("extern const std::array<StatementInfo, 2> kAllStatements;",
                      out["querier_generated.h"])
        cc = out["queries_generated.cc"]
        rows = [line.strip() for line in cc.splitlines() if line.strip().startswith('{"')]
        self.assertEqual(rows, ['{"DropRegion", ":exec", kDropRegion, false, false},',
                                '{"FindRegion", ":one", kFindRegion, true, true},'])

    def test_plain_reads(self):
        # Reads are vouched for unless their signature says otherwise; the vouch chooses the
        # call that may send the statement again. A text the generator sees is not a plain
        # read is refused unless the signature takes the vouch back.
        many_sql = "-- name: ListRegions :many\nSELECT pk, id, name, platform, can_schedule FROM regions\n"
        many_sig = '[[query]]\nfile = "region_list.sql"\nreturns = "Region"\n'
        code, err, out = run({"region_find.sql": GOOD_SQL, "region_list.sql": many_sql,
                              "a.toml": GOOD_SIG + many_sig})
        self.assertEqual(code, 0, err)
        self.assertIn("db.QueryRowReadContext(ctx, query, args)", out["region_find.sql_generated.cc"])
        self.assertIn("db.QueryReadContext(ctx, query, args)", out["region_list.sql_generated.cc"])
        code, err, out = run({"region_find.sql": GOOD_SQL,
                              "a.toml": GOOD_SIG + "plain_read = false\n"})
        self.assertEqual(code, 0, err)
        src = out["region_find.sql_generated.cc"]
        self.assertIn("db.QueryRowContext(ctx, query, args)", src)
        self.assertNotIn("ReadContext", src)
        self.assertIn('{"FindRegion", ":one", kFindRegion, true, false},', out["queries_generated.cc"])

        texts = {
            "locking read": "SELECT pk, id, name, platform, can_schedule FROM regions WHERE id = ? FOR UPDATE",
            "shared lock": "SELECT pk, id, name, platform, can_schedule FROM regions WHERE id = ?\nLOCK IN SHARE MODE",
            "sequence": "SELECT NEXTVAL(region_seq), id, name, platform, can_schedule FROM regions WHERE id = ?",
            "sleep": "SELECT pk, id, name, platform, SLEEP(1) FROM regions WHERE id = ?",
            "named lock": "SELECT GET_LOCK(id, 1), id, name, platform, can_schedule FROM regions WHERE id = ?",
            "into": "SELECT pk, id, name, platform, can_schedule INTO @a, @b, @c, @d, @e FROM regions WHERE id = ?",
            "returning": "DELETE FROM regions WHERE id = ? RETURNING pk, id, name, platform, can_schedule",
        }
        for name, text in texts.items():
            with self.subTest(name):
                sql = "-- name: FindRegion :one\n" + text + "\n"
                code, err, _ = run({"region_find.sql": sql, "a.toml": GOOD_SIG})
                self.assertNotEqual(code, 0)
                self.assertIn("set plain_read = false", err)
                code, err, _ = run({"region_find.sql": sql, "a.toml": GOOD_SIG + "plain_read = false\n"})
                self.assertEqual(code, 0, err)
        # Names and literals that merely contain such words are no reason to refuse.
        quiet = ("-- name: FindRegion :one\nSELECT pk, id, name, platform, can_schedule FROM regions "
                 "WHERE id = ? AND name <> 'for update' AND updated_at_m IS NULL\n")
        code, err, _ = run({"region_find.sql": quiet, "a.toml": GOOD_SIG})
        self.assertEqual(code, 0, err)
        drop = "-- name: DropRegion :exec\nDELETE FROM regions WHERE id = ?\n"
        code, err, _ = run({"region_drop.sql": drop,
                            "a.toml": '[[query]]\nfile = "region_drop.sql"\nparams = ["id string"]\nplain_read = true\n'})
        self.assertNotEqual(code, 0)
        self.assertIn("only a :one or :many statement can be a plain read", err)

    def test_repeated_binding(self):
        # An upsert binds its update values a second time: the record keeps one field each,
        # and the generated call appends them in the order `bind` gives.
        sql = ("-- name: UpsertRegion :exec\nINSERT INTO regions (id, name) VALUES (?, ?)\n"
               "ON DUPLICATE KEY UPDATE name = ?\n")
        sig = ('[[query]]\nfile = "region_upsert.sql"\nparams = ["ID string", "Name string"]\n'
               'bind = ["ID", "Name", "Name"]\n')
        code, err, out = run({"region_upsert.sql": sql, "a.toml": sig})
        self.assertEqual(code, 0, err)
        header = out["querier_generated.h"]
        record = header[header.index("struct UpsertRegionParams {"):]
        record = record[:record.index("};")]
        self.assertEqual(record.count("std::string "), 2)
        src = out["region_upsert.sql_generated.cc"]
        self.assertIn("args.reserve(3);", src)
        appends = [line.strip() for line in src.splitlines() if "internal::Append(args" in line]
        self.assertEqual([a.split("args, ")[1].split(")")[0] for a in appends],
                         ["arg.ID", "arg.Name", "arg.Name"])
        refusals = {
            "too few bindings": ('["ID", "Name"]', "3 placeholders but 2 bindings"),
            "unknown field": ('["ID", "Name", "Nme"]', "which are not parameters"),
            "field never bound": ('["Name", "Name", "Name"]', "are never bound"),
        }
        for name, (bind, message) in refusals.items():
            with self.subTest(name):
                code, err, _ = run({"region_upsert.sql": sql,
                                    "a.toml": sig.replace('["ID", "Name", "Name"]', bind)})
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)

    def test_refusals(self):
        cases = {
            "placeholders": ({"region_find.sql": GOOD_SQL,
                              "a.toml": GOOD_SIG.replace('["id string"]', '["id string", "x string"]')},
                             "1 placeholders but 2 parameters"),
            "first line": ({"region_find.sql": GOOD_SQL.replace("-- name: FindRegion :one", "SELECT 1"),
                            "a.toml": GOOD_SIG}, "first line must be"),
            "kind": ({"region_find.sql": GOOD_SQL.replace(":one", ":some"), "a.toml": GOOD_SIG},
                     "first line must be"),
            "no signature": ({"region_find.sql": GOOD_SQL, "other.sql": GOOD_SQL, "a.toml": GOOD_SIG},
                             "SQL files without a signature"),
            "slice marker": ({"region_find.sql": GOOD_SQL.replace("id = ?", "id IN (/*SLICE:ids*/?)"),
                              "a.toml": GOOD_SIG}, "list markers"),
            "unknown type": ({"region_find.sql": GOOD_SQL,
                              "a.toml": GOOD_SIG.replace("id string", "id strung")}, "unknown type"),
            "no trailing line break": ({"region_find.sql": GOOD_SQL.rstrip("\n"), "a.toml": GOOD_SIG},
                                       "must end with a line break"),
        }
        for name, (files, message) in cases.items():
            with self.subTest(name):
                code, err, _ = run(files)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)


class SchemaAgreesWithModels(unittest.TestCase):
    """db/schema.sql and models.toml describe the same tables: every enum column declares the
    values of its enum type, and every row record's columns exist in its table, in order."""

    def test_schema(self):
        import re
        import tomllib
        with open(os.path.join(HERE, "..", "..", "db", "schema.sql")) as f:
            schema = f.read()
        with open(MODELS, "rb") as f:
            models = tomllib.load(f)
        tables = {}
        for name, body in re.findall(r"CREATE TABLE IF NOT EXISTS `?(\w+)`? \((.*?)\n\) ENGINE", schema, re.S):
            cols = []
            body = re.sub(r"ENUM\((.*?)\)", lambda m: "ENUM(" + " ".join(m.group(1).split()) + ")",
                          body, flags=re.S)
            for line in body.split("\n"):
                m = re.match(r"\s+`?([a-z][a-z0-9_]*)`?\s+(ENUM\((.*?)\)|\w+)", line)
                if m and m.group(1) not in ("PRIMARY", "UNIQUE", "KEY"):
                    values = re.findall(r"'([^']*)'", m.group(3) or "")
                    cols.append((m.group(1), values))
            tables[name] = cols
        for table, table_def in models["tables"].items():
            with self.subTest(table=table):
                self.assertIn(table, tables)
                have = [c for c, _ in tables[table]]
                want = [c.split()[0] for c in table_def["columns"]]
                self.assertEqual([c for c in have if c in want], want)
                for entry in table_def["columns"]:
                    col, typ = entry.split()
                    if typ in models["enums"]:
                        values = dict(tables[table])[col]
                        self.assertEqual(values, models["enums"][typ], col)


if __name__ == "__main__":
    unittest.main()
