"""The compiled engine of lexpak; users import its names from lexpak."""

from collections.abc import Buffer, Iterable, Sequence
from os import PathLike

_Path = str | bytes | PathLike[str] | PathLike[bytes]

class LexpakError(ValueError):
    """A packed stream or an asset that lexpak cannot use, or a text it cannot carry."""

def init(vocab_path: str = "", router_path: str = "", quiet: bool = True) -> None:
    """Initializes or re-loads lexpak engine with optional custom asset paths.

    An empty or missing ``vocab_path`` selects the built-in word list; an empty
    or missing ``router_path`` the built-in router state, with a message on
    the error stream unless ``quiet``. Raises ValueError for a word list too
    large for the format or a router state that is not 32 x 32.
    """

def compress(text: str | Buffer) -> bytes:
    """Compresses a string into lexpak bytes.

    A str is coded as its UTF-8 bytes; any bytes-like object as given.
    """

def decompress(packed_bytes: Buffer, *, max_output_size: int | None = None) -> str:
    """Decompresses lexpak bytes back into a string.

    Raises LexpakError (a ValueError) for a malformed stream or one whose text
    would pass ``max_output_size`` bytes, and UnicodeDecodeError when the text
    was not UTF-8 (possible only if bytes were compressed).
    """

def train(
    corpus_or_path: str,
    output_filepath: str = "router_stateless_v4.json",
    quiet: bool = False,
) -> None:
    """Trains the router state matrix on a text string or corpus file.

    ``corpus_or_path`` is read as a file when it names an existing one, and is
    otherwise the corpus text itself. The trained matrix is written to
    ``output_filepath`` and becomes the router state of the default codec.
    """

class Codec:
    """One word list and one router state, prepared once and never changed.

    ``Codec()`` holds the built-in assets. A path that cannot be read raises
    the matching OSError; assets that lexpak cannot use raise LexpakError.
    Codecs may be shared between threads and pickled.
    """

    def __init__(self, vocab_path: _Path | None = None, router_path: _Path | None = None) -> None: ...
    @staticmethod
    def from_data(
        wordlist: Buffer | Iterable[str | Buffer] | None = None,
        matrix: Sequence[Sequence[int]] | str | Buffer | None = None,
    ) -> Codec:
        """A codec from assets in memory (None: the built-in one)."""
    def compress(self, data: str | Buffer) -> bytes:
        """Packs a str (as UTF-8) or any bytes-like object."""
    def decompress(self, data: Buffer, *, max_output_size: int | None = None) -> str:
        """Unpacks to str; LexpakError past ``max_output_size`` bytes."""
    def decompress_bytes(self, data: Buffer, *, max_output_size: int | None = None) -> bytes:
        """Unpacks to exactly the bytes that were compressed."""
    def compress_many(self, items: Iterable[str | Buffer], threads: int = 0) -> list[bytes]:
        """compress() of every item, in order, on ``threads`` threads (0: all cores)."""
    def decompress_many(
        self, items: Iterable[Buffer], threads: int = 0, *, max_output_size: int | None = None
    ) -> list[str]:
        """decompress() of every item, in order, on ``threads`` threads (0: all cores)."""
    def decompress_many_bytes(
        self, items: Iterable[Buffer], threads: int = 0, *, max_output_size: int | None = None
    ) -> list[bytes]:
        """decompress_bytes() of every item, in order, on ``threads`` threads."""
    def train_router(self, corpus: str | Buffer) -> Codec:
        """A codec with this word list and a router trained on ``corpus``."""
    def tokenize(self, text: str | Buffer) -> tuple[bytes, list[tuple[bytes, bytes]]]:
        """The leading whitespace and the (word, spacing) tokens the codec codes a text as."""
    def router_state(self) -> str:
        """The router matrix in the compact text form of a router state file."""
    @property
    def fingerprint(self) -> bytes:
        """SHA-256 identifying the assets by their content."""
    @property
    def matrix(self) -> list[list[int]]:
        """The starting router matrix, 32 rows of 32 counts."""
    @property
    def expert_size(self) -> int:
        """Vocabulary entries per expert (32 experts)."""
    @property
    def _source_digests(self) -> tuple[bytes | None, bytes | None]: ...

class TrainingCounter:
    """Counts for training a word list on messages, with the codec's own tokenizer."""

    def __init__(
        self, phrases: Iterable[str | Buffer] | None = None, *, candidates: bool = False,
        capacity: int = 4194304,
    ) -> None: ...
    def add(
        self,
        messages: Iterable[str | Buffer],
        threads: int = 1,
        holdout: int = 0,
        held: TrainingCounter | None = None,
    ) -> None:
        """Counts the messages; with holdout=k the held-out ones go to `held` (or nowhere)."""
    def merge(self, other: TrainingCounter) -> None:
        """Adds another counter's counts (and floor) to this one."""
    def restricted(self) -> TrainingCounter:
        """A counter of the same keys, every count 0, that counts only those keys."""
    def counts(self, kind: str, minimum: int = 1, limit: int = 0) -> dict[bytes, int]:
        """The counts of one kind ('codable', 'mixed' or 'phrase') of at least `minimum`."""
    def total(self, kind: str) -> int:
        """The sum of the counts of one kind."""
    def copy(self) -> TrainingCounter:
        """An independent copy."""
    @property
    def floor(self) -> int:
        """How far below its true value any count may be, after pruning."""
    @property
    def messages(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    def __len__(self) -> int: ...

def held_out(messages: Iterable[str | Buffer], every: int) -> list[bool]:
    """For each message, whether training holds it out (one in `every`, by its hash)."""

def _default_codec() -> Codec: ...
def _builtin_wordlist() -> bytes: ...
