"""Pipeline components."""

from ostrel_core._lazy import lazy_exports

__all__ = ["OstrelComponentCodeCell"]

__getattr__, __dir__ = lazy_exports(__name__, {"OstrelComponentCodeCell": ".tamrel"})
