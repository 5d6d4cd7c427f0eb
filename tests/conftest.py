"""Shared test configuration.

Tests import the package that is installed (tools/test) or built in place
(development, `python -m pytest` from the checkout)."""
