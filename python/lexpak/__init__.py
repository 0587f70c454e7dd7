"""lexpak Python extension module"""
# The package's docstring is the compiled module's, as it always was; the
# documentation of each piece is on the piece itself (help(lexpak.Codec)).
#
# What users call lives here: the four functions over the default codec,
# Codec objects, the error class and the version. The engine is the compiled
# submodule lexpak._engine; the frame, the command line and domain training
# are submodules imported when used.

TYPE_CHECKING = False  # typing costs milliseconds to import; type checkers read True

from lexpak._engine import Codec, LexpakError, compress, decompress, init, train

if TYPE_CHECKING:
    from lexpak.files import LexpakFile, open
    from lexpak.frame import FrameError, LexpakCompressor, LexpakDecompressor

__version__ = "0.2.0"

__all__ = [
    "Codec",
    "FrameError",
    "LexpakCompressor",
    "LexpakDecompressor",
    "LexpakError",
    "LexpakFile",
    "__version__",
    "compress",
    "decompress",
    "init",
    "open",
    "train",
]

# The file objects load on first use, so that `import lexpak` stays light.
_LAZY = {"open": "files", "LexpakFile": "files", "FrameError": "frame",
         "LexpakCompressor": "frame", "LexpakDecompressor": "frame"}


def __getattr__(name: str) -> object:
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(f"lexpak.{_LAZY[name]}"), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'lexpak' has no attribute {name!r}")
