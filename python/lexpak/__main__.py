"""python -m lexpak: the lexpak command."""
import sys

from lexpak.cli import main

sys.exit(main())
