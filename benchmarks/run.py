"""Runs one benchmark suite: ``python benchmarks/run.py SUITE [options]``.

Without a suite name it lists the suites. Options every suite takes:

  --quick             the suite's smallest cases (a minute or less): proves it runs;
                      printed only, unless --write
  -p NAME=V1,V2       the values of one parameter (repeatable); see ``--help`` of a suite
  --repeats K         best of K timings where the suite times things
  --no-write          print only; by default the rows are written to
                      results/<suite>/<YYYY-MM-DD>_<short commit>.md and .csv

``bash benchmarks/run.sh SUITE [options]`` does the same after installing the
benchmark-only peers into ``.venv``.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import shlex
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
from suites import SUITES  # noqa: E402


def load_suite(name: str):
    if name not in SUITES:
        raise SystemExit(f"unknown suite {name!r}; suites: {', '.join(SUITES)}")
    return importlib.import_module(f"suites.{name}")


def parser_for(name: str, suite) -> argparse.ArgumentParser:
    params = "\n".join(f"  {k} = {','.join(map(str, v))}" for k, v in suite.PARAMS.items())
    quick = "\n".join(f"  {k} = {','.join(map(str, v))}" for k, v in getattr(suite, "QUICK", {}).items())
    ap = argparse.ArgumentParser(
        prog=f"run.py {name}", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=f"{suite.__doc__}\nparameters (-p NAME=V1,V2):\n{params}\n--quick sets:\n{quick}")
    ap.add_argument("--quick", action="store_true", help="the smallest cases")
    ap.add_argument("-p", "--param", action="append", default=[], metavar="NAME=V1,V2")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--no-write", action="store_true", help="print only")
    ap.add_argument("--write", action="store_true", help="with --quick: write the results all the same")
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--args", help=argparse.SUPPRESS)
    if hasattr(suite, "add_arguments"):
        suite.add_arguments(ap)
    return ap


def parameters(suite, args) -> dict:
    params = dict(suite.PARAMS)
    if args.quick:
        params.update(getattr(suite, "QUICK", {}))
    for item in args.param:
        key, sep, values = item.partition("=")
        if not sep or key not in suite.PARAMS:
            raise SystemExit(f"-p expects NAME=V1,V2 with NAME one of {', '.join(suite.PARAMS)}; got {item!r}")
        params[key] = [common.parse_param_value(v) for v in values.split(",")]
    return params


def cases(suite, params: dict, args) -> list:
    if hasattr(suite, "cases"):
        return suite.cases(params, args)
    valid = getattr(suite, "valid", lambda case: True)
    return [c for c in common.expand(params) if valid(c)]


def run_cases(name: str, suite, args) -> list:
    rows = []
    args_json = json.dumps({k: v for k, v in vars(args).items() if k not in ("case", "args")})
    params = parameters(suite, args)
    session = suite.session(params) if hasattr(suite, "session") else contextlib.nullcontext()
    common.one_thread_runtimes()  # the peers' OpenMP pools; isolated cases set OMP_NUM_THREADS
    with session as ctx:
        args.session = ctx
        for case in cases(suite, params, args):
            if getattr(suite, "ISOLATED", False):
                omp = suite.omp_threads(case) if hasattr(suite, "omp_threads") else None
                out = common.run_isolated(name, case, args_json, omp)
            else:
                out = suite.run(case, args)
            for row in out if isinstance(out, list) else [out]:
                row = {**case, **row}
                rows.append(row)
                print("  ".join(f"{k}={common.fmt(row.get(k))}" for k in suite.COLUMNS), flush=True)
    return rows


def main(argv=None) -> None:
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__)
        for name, summary in SUITES.items():
            print(f"  {name:<15} {summary}")
        return
    name, rest = argv[0], argv[1:]
    suite = load_suite(name)
    args = parser_for(name, suite).parse_args(rest)
    if args.case:  # one case in a fresh process (common.run_isolated)
        case = json.loads(args.case)
        print(json.dumps(suite.run(case, argparse.Namespace(**json.loads(args.args)))))
        return
    if hasattr(suite, "standalone") and suite.standalone(parameters(suite, args), args):
        return
    start = time.perf_counter()
    rows = run_cases(name, suite, args)
    minutes = (time.perf_counter() - start) / 60
    body = suite.report(rows, args) if hasattr(suite, "report") else common.markdown_table(rows, suite.COLUMNS)
    notes = list(getattr(suite, "NOTES", [])) + [f"total time: {minutes:.1f} min"]
    if args.no_write or (args.quick and not args.write):
        print("\n".join(body))
        return
    command = "python benchmarks/run.py " + " ".join(shlex.quote(a) for a in argv)
    md, csv_path = common.write_results(name, suite.TITLE, command, rows, body, notes)
    print(f"wrote {md} and {csv_path.name}")


if __name__ == "__main__":
    main()
