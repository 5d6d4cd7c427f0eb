"""Code templates."""

from ostrel_core._lazy import lazy_exports

__all__ = ["BaseTemplate", "PyCodeTemplate"]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "BaseTemplate": ".kestrin",
        "PyCodeTemplate": ".zorbank",
    },
)
