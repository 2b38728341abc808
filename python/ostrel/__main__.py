"""``python -m ostrel``: the command-line tool (runs the demo without arguments)."""

from .cli import console_main

if __name__ == "__main__":
    console_main()
