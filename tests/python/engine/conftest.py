"""The helpers in data/ (fixture cases, the model-bytes decoder) import as
top-level modules in the engine tests."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "data"))
