"""Export of components and pipelines to Kubeflow Pipelines documents."""

from ostrel_core._lazy import lazy_exports

__all__ = ["build_component_spec_dict", "build_component_yaml", "build_pipeline_yaml"]

__getattr__, __dir__ = lazy_exports(
    __name__,
    {
        "build_component_spec_dict": ".druvok",
        "build_component_yaml": ".druvok",
        "build_pipeline_yaml": ".druvok",
    },
)
