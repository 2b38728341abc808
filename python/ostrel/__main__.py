"""Entry of ``python -m ostrel``: for now, prints the configuration defaults."""

import _ostrel_cpp


def main() -> int:
    cfg = _ostrel_cpp.OstrelConfig()
    print(cfg)
    for name, value in vars(type(cfg)).items():
        if isinstance(value, property):
            print(f"  {name} = {getattr(cfg, name)!r}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
