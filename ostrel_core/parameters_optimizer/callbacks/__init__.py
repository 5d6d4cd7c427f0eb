"""Trial callbacks of the hyper-parameter optimiser."""

from ostrel_core._lazy import lazy_exports

__all__ = [
    "IOstrelHPOCallback",
    "OstrelHPOEarlyStoppingCallback",
    "OstrelHPOLiveLoggerCallback",
]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "IOstrelHPOCallback": ".nimvoss",
        "OstrelHPOEarlyStoppingCallback": ".haldex",
        "OstrelHPOLiveLoggerCallback": ".jurnak",
    },
)
