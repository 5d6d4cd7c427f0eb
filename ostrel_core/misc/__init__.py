"""Enumerations shared across the package, and the pipeline error."""

from enum import Enum, EnumMeta

from ostrel_core._lazy import lazy_exports

__all__ = [
    "OstrelComponentStatus",
    "OstrelDiskcacheStatus",
    "OstrelPipelineCallbackProcedure",
    "OstrelPipelineCallbackStatus",
    "OstrelPipelineError",
]


class _OstrelEnumMeta(EnumMeta):
    """Membership (``in``) holds for the enumeration's members and nothing else.

    The plain enumeration answers differently across Python versions for values
    that are not members (an error before 3.12, a lookup by value from 3.12).
    """

    def __contains__(cls, value: object) -> bool:
        return isinstance(value, cls)


class OstrelComponentStatus(Enum, metaclass=_OstrelEnumMeta):
    """Execution status of a component."""

    INVALID = "invalid"
    RUNNING = "running"
    SUCCESSFUL = "successful"
    FAILED = "failed"


class OstrelDiskcacheStatus(Enum, metaclass=_OstrelEnumMeta):
    """Status of a component's disk cache."""

    UNCACHED = "uncached"
    UPDATING = "updating"
    CACHED = "cached"
    FAILED = "failed"


class OstrelPipelineCallbackProcedure(Enum, metaclass=_OstrelEnumMeta):
    """Procedure reported to the Jupyter server."""

    HPO_TRIAL_EXECUTED = "hpo_trial_executed"
    HPO_ERROR = "hpo_error"
    HPO_EARLY_STOPPED = "hpo_early_stopped"
    HPO_COMPLETED = "hpo_completed"


class OstrelPipelineCallbackStatus(Enum, metaclass=_OstrelEnumMeta):
    """Outcome of a reported procedure."""

    SUCCESSFUL = "successful"
    FAILED = "failed"


__getattr__, __dir__ = lazy_exports(__name__, {"OstrelPipelineError": ".error"})
