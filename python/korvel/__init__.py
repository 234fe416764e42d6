"""korvel: Signal Temporal Logic requirements over time-series signals."""

from _korvel import *  # noqa: F401,F403
from _korvel import __all__, __version__  # noqa: F401
