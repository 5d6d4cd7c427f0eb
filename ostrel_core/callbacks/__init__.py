"""Pipeline status callbacks."""

from ostrel_core._lazy import lazy_exports

__all__ = ["OstrelPipelineCallback"]

__getattr__, __dir__ = lazy_exports(__name__, {"OstrelPipelineCallback": ".sorvath"})
