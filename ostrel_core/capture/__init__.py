"""Output capture of component runs."""

from ostrel_core._lazy import lazy_exports

__all__ = ["OstrelCaptureManager", "OstrelCapturedIO"]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "OstrelCaptureManager": ".tindrel",
        "OstrelCapturedIO": ".yarrock",
    },
)
