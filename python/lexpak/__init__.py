"""lexpak Python extension module"""
# The package's docstring is the compiled module's, as it always was; the
# documentation of each piece is on the piece itself (help(lexpak.Codec)).
#
# What users call lives here: the four functions over the default codec,
# Codec objects, the error class and the version. The engine is the compiled
# submodule lexpak._engine; the frame, the command line and domain training
# are submodules imported when used.

from lexpak._engine import Codec, LexpakError, compress, decompress, init, train

__version__ = "0.2.0"

__all__ = [
    "Codec",
    "LexpakError",
    "__version__",
    "compress",
    "decompress",
    "init",
    "train",
]
