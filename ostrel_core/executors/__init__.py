"""Executors that run a component's request away from the kernel's own shell."""

from typing import Any, Dict, Optional, Tuple

__all__ = ["OstrelRemoteComponentExecutor"]

LOCAL_BACKEND = "local"


class OstrelRemoteComponentExecutor:
    """Executor of one component's runs on a backend.

    The request and the response travel as cloudpickled bytes. The backend
    "local" runs the request in the calling process, as a pool worker runs it,
    through ``execute_in_process``; it needs no broker. No other backend is
    available in this installation: ``ping`` reports that, and ``execute``
    refuses.
    """

    def __init__(
        self, identifier: str, name: str, backend: Any = None, broker: Any = None
    ) -> None:
        self.identifier = identifier
        self.name = name
        self.backend = backend
        self.broker = broker

    def _is_local(self) -> bool:
        return (
            isinstance(self.backend, str)
            and self.backend.strip().lower() == LOCAL_BACKEND
        )

    def ping(self) -> Tuple[bool, str]:
        """Whether the backend can take runs, with a message saying why not."""
        if not self._is_local():
            return (
                False,
                f"Backend {self.backend!r} is not available; "
                f"the only available backend is {LOCAL_BACKEND!r}.",
            )
        try:
            from ostrel_core.executors.component_executor import (  # noqa: F401
                execute_in_process,
            )
        except ImportError as exc:
            return False, f"Backend {LOCAL_BACKEND!r} cannot run requests: {exc}"
        return True, f"Backend {LOCAL_BACKEND!r} is ready."

    def execute(
        self,
        request: bytes,
        send_to_front: bool = False,
        verbose: bool = False,
        metadata: Optional[Dict[str, str]] = None,
    ) -> bytes:
        """Run a cloudpickled request and return the cloudpickled response."""
        if type(request) is not bytes:
            raise TypeError(f"request must be bytes, not {type(request).__name__}")
        if metadata is not None and type(metadata) is not dict:
            raise TypeError(
                f"metadata must be dict or None, not {type(metadata).__name__}"
            )
        if not self._is_local():
            raise RuntimeError(self.ping()[1])
        from ostrel_core.executors.component_executor import execute_in_process

        return execute_in_process(
            0, request, bool(send_to_front), bool(verbose), metadata
        )

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(identifier={self.identifier!r}, name={self.name!r}, "
            f"backend={self.backend!r}, broker={self.broker!r})"
        )
