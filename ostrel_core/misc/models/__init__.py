"""Data models exchanged between the parts of the package.

``OstrelCapturedModel``, ``OstrelParameterModel`` and ``OstrelParameterMetadataModel``
live in compiled submodules and are imported on first access.
"""

from http import HTTPStatus
from typing import Any, Dict, Optional

from ostrel_core._lazy import lazy_exports
from ostrel_core.misc import (
    OstrelPipelineCallbackProcedure,
    OstrelPipelineCallbackStatus,
)
from ostrel_core.misc.models.base import OstrelBaseModel
from ostrel_core.misc.models.component import (
    OstrelComponentMetadataModel,
    OstrelComponentModel,
    OstrelComponentOutputsSummaryModel,
    OstrelComponentRemoteConfigModel,
)
from ostrel_core.misc.models.pipeline import (
    OstrelPipelineGraphModel,
    OstrelPipelineModel,
)

__all__ = [
    "OstrelCacheModel",
    "OstrelCapturedModel",
    "OstrelComponentMetadataModel",
    "OstrelComponentModel",
    "OstrelComponentOutputsSummaryModel",
    "OstrelComponentRemoteConfigModel",
    "OstrelExecutionRequestModel",
    "OstrelExecutionResponseModel",
    "OstrelParameterMetadataModel",
    "OstrelParameterModel",
    "OstrelPipelineCallbackDataModel",
    "OstrelPipelineGraphModel",
    "OstrelPipelineModel",
]


class OstrelExecutionRequestModel(OstrelBaseModel):
    """One run of a cell: its code, its inputs and the pipeline parameters."""

    cell_code: Optional[str] = None
    module_statements: Optional[Dict[str, str]] = None
    non_module_inputs: Optional[Dict[str, Any]] = None
    parameters: Optional[Dict[str, Any]] = None
    credentials: Optional[Dict[str, Any]] = None


class OstrelCacheModel(OstrelBaseModel):
    """Results of one run.

    Every field holds the object it is given, without validation or copying, so
    that changes made to it after construction show in the same object:
    ``module_statements`` (name to statement text), ``non_module_outputs`` (name
    to object), ``last_output``, ``captured`` (list of ``OstrelCapturedModel``),
    ``outputs_summary`` (``OstrelComponentOutputsSummaryModel``) and
    ``exception_msg`` (list of traceback lines).
    """

    module_statements: Any = None
    non_module_outputs: Any = None
    last_output: Any = None
    captured: Any = None
    outputs_summary: Any = None
    exception_msg: Any = None


class OstrelExecutionResponseModel(OstrelBaseModel):
    """Outcome of one run, with an HTTP-style status."""

    status: HTTPStatus = HTTPStatus.OK
    result: Optional[OstrelCacheModel] = None
    message: Optional[str] = None


class OstrelPipelineCallbackDataModel(OstrelBaseModel):
    """Pipeline-state payload posted to the Jupyter server.

    ``successful`` holds the object it is given (not a copy); it must be
    representable as JSON when the payload is sent.
    """

    procedure: OstrelPipelineCallbackProcedure
    status: OstrelPipelineCallbackStatus
    msg: str = ""
    successful: Optional[Any] = None


__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "OstrelCapturedModel": ".captured",
        "OstrelParameterModel": ".parameter",
        "OstrelParameterMetadataModel": ".parameter",
    },
)
