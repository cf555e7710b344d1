"""VORN host package layer: what the engine modules need of the host package."""
