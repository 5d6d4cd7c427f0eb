"""Data models of a pipeline."""

from typing import Any, List, Set

from pydantic import Field

from ostrel_core.misc.models.base import OstrelBaseModel
from ostrel_core.misc.models.component import OstrelComponentModel

__all__ = ["OstrelPipelineGraphModel", "OstrelPipelineModel"]


class OstrelPipelineGraphModel(OstrelBaseModel):
    """The components of a pipeline; each names its parents."""

    components: List[OstrelComponentModel] = Field(default_factory=list)


class OstrelPipelineModel(OstrelBaseModel):
    """Serialisable form of a pipeline."""

    identifier: str
    # OstrelParameterModel records; the record class is a compiled module that
    # this module does not import.
    parameters: List[Any] = Field(default_factory=list)
    python_requirements: List[str] = Field(default_factory=list)
    graph: OstrelPipelineGraphModel = Field(default_factory=OstrelPipelineGraphModel)

    def sort_components(self) -> None:
        """Order ``graph.components`` so that every component follows its parents.

        Components already in a valid place keep their order. Parents that are
        not components of this pipeline are ignored. The list is reordered in
        place; a cycle raises ``ValueError`` and leaves it unchanged.
        """
        components = self.graph.components
        known = {component.identifier for component in components}
        parent_ids = [
            {parent["id"] for parent in c.parents} & known for c in components
        ]
        remaining = list(range(len(components)))
        placed: Set[str] = set()
        order: List[int] = []
        while remaining:
            for position, index in enumerate(remaining):
                if parent_ids[index] <= placed:
                    break
            else:
                names = ", ".join(f"'{components[i].name}'" for i in remaining)
                raise ValueError(
                    f"Components {names} of pipeline '{self.identifier}' form a cycle."
                )
            order.append(remaining.pop(position))
            placed.add(components[index].identifier)
        components[:] = [components[i] for i in order]
