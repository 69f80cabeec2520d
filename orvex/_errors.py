"""Exception classes shared by the native modules and the Python layer."""


class FBXError(ValueError):
    """The file is not a readable FBX document, or it makes no sound scene."""
