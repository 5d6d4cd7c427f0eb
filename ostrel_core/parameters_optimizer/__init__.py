"""Hyper-parameter optimisation of pipeline parameters."""

from ostrel_core._lazy import lazy_exports

__all__ = ["OstrelHPOptimizer"]

__getattr__, __dir__ = lazy_exports(
    __name__, {"OstrelHPOptimizer": ".optimizers.vastrom"}
)
