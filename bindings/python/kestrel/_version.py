"""The package's version: the library's release it binds (checked against the project's by the build)."""
from __future__ import annotations

__version__ = "19.5.0"
