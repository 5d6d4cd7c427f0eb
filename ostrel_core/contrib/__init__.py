"""Third-party libraries used by the components, reached through one module."""

import diskcache

__all__ = ["diskcache"]
