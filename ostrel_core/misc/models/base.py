"""Base class of the package's data models, for pydantic 1.10 and pydantic 2."""

from enum import Enum
from typing import Any, Callable

import pydantic

PYDANTIC_V2 = int(pydantic.VERSION.split(".")[0]) >= 2

if PYDANTIC_V2:
    from pydantic import ConfigDict, field_validator

    class OstrelBaseModel(pydantic.BaseModel):
        """Mutable model that stores nested models and arbitrary objects as given."""

        # Instances of nested models are kept, never revalidated or copied.
        model_config = ConfigDict(
            arbitrary_types_allowed=True, revalidate_instances="never"
        )

    def before_validator(*fields: str) -> Callable[[Callable[..., Any]], Any]:
        """Validator of ``fields`` that runs on the raw input."""
        return field_validator(*fields, mode="before")

else:
    from pydantic import validator

    class OstrelBaseModel(pydantic.BaseModel):  # type: ignore[no-redef]
        """Mutable model that stores nested models and arbitrary objects as given."""

        class Config:
            arbitrary_types_allowed = True
            # Instances of nested models are kept, never copied.
            copy_on_model_validation = "none"

    def before_validator(*fields: str) -> Callable[[Callable[..., Any]], Any]:  # type: ignore[misc]
        """Validator of ``fields`` that runs on the raw input."""
        return validator(*fields, pre=True, allow_reuse=True)


def enum_value(value: Any) -> Any:
    """Return an enumeration member's value; any other value unchanged."""
    return value.value if isinstance(value, Enum) else value
