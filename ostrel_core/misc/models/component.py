"""Data models of a pipeline component."""

from typing import Any, Dict, List, Optional

from pydantic import Field

from ostrel_core.misc import OstrelComponentStatus, OstrelDiskcacheStatus
from ostrel_core.misc.models.base import OstrelBaseModel, before_validator, enum_value

__all__ = [
    "OstrelComponentRemoteConfigModel",
    "OstrelComponentMetadataModel",
    "OstrelComponentOutputsSummaryModel",
    "OstrelComponentModel",
]


class OstrelComponentRemoteConfigModel(OstrelBaseModel):
    """Where a component runs when it runs remotely."""

    backend: str
    broker: Optional[str] = None


class OstrelComponentMetadataModel(OstrelBaseModel):
    """Kind, remote configuration, disk-cache switch and header colour of a component."""

    componentType: str = "CodeCell"
    remoteExecution: Optional[OstrelComponentRemoteConfigModel] = None
    diskcache: bool = False
    headerColor: Optional[str] = None


class OstrelComponentOutputsSummaryModel(OstrelBaseModel):
    """Names of the new classes, functions, other objects and modules of a run."""

    classes: List[str] = Field(default_factory=list)
    functions: List[str] = Field(default_factory=list)
    objects: List[str] = Field(default_factory=list)
    modules: List[str] = Field(default_factory=list)


class OstrelComponentModel(OstrelBaseModel):
    """Serialisable form of a component.

    The two status fields accept enumeration members and hold their values as
    text; the upper-case form of the text is the member's name.
    """

    identifier: str
    name: str
    code: str = ""
    metadata: OstrelComponentMetadataModel = Field(
        default_factory=OstrelComponentMetadataModel
    )
    execution_status: str = OstrelComponentStatus.INVALID.value
    parents: List[Dict[str, str]] = Field(default_factory=list)
    diskcache_status: str = OstrelDiskcacheStatus.UNCACHED.value
    diskcache_dir: Optional[str] = None
    imports: List[str] = Field(default_factory=list)
    inputs: List[str] = Field(default_factory=list)
    outputs: List[str] = Field(default_factory=list)
    summary: OstrelComponentOutputsSummaryModel = Field(
        default_factory=OstrelComponentOutputsSummaryModel
    )
    # OstrelCapturedModel records; the record class is a compiled module that this
    # module does not import.
    captured: List[Any] = Field(default_factory=list)
    last_execution: Optional[str] = ""

    @before_validator("execution_status", "diskcache_status")
    def _status_as_text(cls, value: Any) -> Any:
        return enum_value(value)

    @before_validator("captured")
    def _captured_as_records(cls, value: Any) -> Any:
        # Records read back from JSON arrive as dicts; they become records again.
        if isinstance(value, list) and any(isinstance(item, dict) for item in value):
            from ostrel_core.misc.models.captured import OstrelCapturedModel

            return [
                OstrelCapturedModel.from_ostrel_dict(dict(item)) if isinstance(item, dict) else item
                for item in value
            ]
        return value
