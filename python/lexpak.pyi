"""lexpak: a word-level compressor for English text.

A packed stream decodes only with the word list and router state that were in
force when it was made; neither is recorded in the stream.
"""

def init(vocab_path: str | bytes = "", router_path: str | bytes = "", quiet: bool = True) -> None:
    """Initializes or re-loads lexpak engine with optional custom asset paths.

    An empty or missing ``vocab_path`` selects the built-in word list; an empty
    or missing ``router_path`` the built-in router state. Raises ValueError for
    a word list too large for the format or a router state that is not 32 x 32.
    """

def compress(text: str | bytes | bytearray) -> bytes:
    """Compresses a string into lexpak bytes.

    A str is coded as its UTF-8 bytes; bytes and bytearray are coded as given.
    """

def decompress(packed_bytes: bytes | bytearray) -> str:
    """Decompresses lexpak bytes back into a string.

    Raises ValueError for a malformed stream and UnicodeDecodeError when the
    text was not UTF-8 (possible only if bytes were compressed).
    """

def train(
    corpus_or_path: str | bytes,
    output_filepath: str | bytes = "router_stateless_v4.json",
    quiet: bool = False,
) -> None:
    """Trains the router state matrix on a text string or corpus file.

    ``corpus_or_path`` is read as a file when it names an existing one, and is
    otherwise the corpus text itself. The trained matrix is written to
    ``output_filepath`` and becomes the engine's router state.
    """
