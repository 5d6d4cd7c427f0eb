"""Execution of one request in an interactive shell or in a worker process."""

from ostrel_core._lazy import lazy_exports

__all__ = ["execute_in_shell", "execute_in_process"]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "execute_in_shell": ".pellimar",
        "execute_in_process": ".pellimar",
    },
)
