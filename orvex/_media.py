"""Writing a scene's embedded images to a folder (Scene.extract_media).

File names come from the FBX file, which anyone may have written: only the
last component of a stored name is used (either separator, drive letters
dropped), names that are empty or only dots fall back to the next name or
to a made-up one, and every file is written through the folder's own
descriptor to a temporary name and then renamed into place, so that
nothing lands outside the folder and a link already in it is replaced,
never followed.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable

# Characters no file name should carry: separators, Windows' reserved ones, controls.
_UNSAFE = re.compile(r'[\x00-\x1f\x7f<>:"/\\|?*]')

_MAGIC = [(b"\x89PNG", ".png"), (b"\xff\xd8\xff", ".jpg"), (b"GIF8", ".gif"), (b"BM", ".bmp"),
          (b"DDS ", ".dds"), (b"II*\x00", ".tif"), (b"MM\x00*", ".tif"), (b"8BPS", ".psd")]


def base_name(stored: str) -> str:
    """The last component of a stored file name, made safe; "" when none is left."""
    name = re.split(r"[/\\]", stored)[-1]
    name = re.sub(r"^[A-Za-z]:", "", name)  # "C:x.png"
    name = _UNSAFE.sub("_", name).strip().rstrip(".")
    return "" if name.strip(".") == "" else name


def guessed_extension(content: bytes) -> str:
    return next((ext for magic, ext in _MAGIC if content.startswith(magic)), ".bin")


def write_media(items: Iterable[tuple[str, str, str, bytes]], folder: str | os.PathLike[str]) -> list[str]:
    """Writes each (relative name, absolute name, video name, content) into
    `folder` and returns the paths written, one per distinct image."""
    folder = os.fspath(folder)
    os.makedirs(folder, exist_ok=True)
    written: dict[str, bytes] = {}  # name -> content, for this call
    paths: list[str] = []
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for index, (relative, absolute, video_name, content) in enumerate(items):
            name = next((n for n in map(base_name, (relative, absolute, video_name)) if n), "")
            if not name:
                name = f"embedded_{index}{guessed_extension(content)}"
            if written.get(name) == content:
                continue  # the same image under the same name: once
            name = _free_name(name, written)
            _write(dir_fd, name, content)
            written[name] = content
            paths.append(os.path.join(folder, name))
    finally:
        os.close(dir_fd)
    return paths


def _free_name(name: str, taken: dict[str, bytes]) -> str:
    """`name`, or "stem_2.ext", "stem_3.ext"... when this call already wrote another image under it."""
    stem, ext = os.path.splitext(name)
    candidate, n = name, 1
    while candidate in taken:
        n += 1
        candidate = f"{stem}_{n}{ext}"
    return candidate


def _write(dir_fd: int, name: str, content: bytes) -> None:
    temporary = f".{name}.{os.getpid()}.tmp"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=dir_fd)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(content)
        os.replace(temporary, name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=dir_fd)
        except OSError:
            pass
        raise
