"""Version of the installed package."""

from importlib import metadata

_DISTRIBUTION = "ostrel-core"
_FALLBACK_VERSION = "0.1.0"


def _fetchVersion() -> str:
    """Return the version of the installed distribution, or the source tree's version."""
    try:
        return metadata.version(_DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return _FALLBACK_VERSION
