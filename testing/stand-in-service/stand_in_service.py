#!/usr/bin/env python3
"""Starts the local stand-in of the web service; see README.md beside this file."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
