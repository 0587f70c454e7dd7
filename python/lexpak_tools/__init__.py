"""Tools around the lexpak module: the `lexpak` command and its framed file format."""
