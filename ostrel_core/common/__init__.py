"""Shared helpers of the package."""
