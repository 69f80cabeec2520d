"""orvex: read FBX scenes from Python, fast and safely."""

from orvex._errors import FBXError

__all__ = ["FBXError"]
