"""Application information."""

APP_NAME = "ostrel"
