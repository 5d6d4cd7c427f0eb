"""Ostrel runtime core."""
